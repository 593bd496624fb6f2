#!/usr/bin/env bash
# Runs the bridge through a slow broker link (10 KB/s by default) for three
# minutes at the default keep-alive: no disconnect, memory flat, retained
# values current. The test command runs the same test for seconds, with a
# short keep-alive.
#
#   scripts/slow-link.sh [--seconds N] [--bytes B] [--keepalive S] [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
export SIMWIRE_SLOW_LINK_SECONDS=180 SIMWIRE_SLOW_LINK_BYTES=10240 SIMWIRE_SLOW_LINK_KEEPALIVE=30
arguments=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) SIMWIRE_SLOW_LINK_SECONDS=$2; shift ;;
    --bytes) SIMWIRE_SLOW_LINK_BYTES=$2; shift ;;
    --keepalive) SIMWIRE_SLOW_LINK_KEEPALIVE=$2; shift ;;
    *) arguments+=("$1") ;;
  esac
  shift
done
exec bash scripts/python-tests.sh --newest -k test_a_slow_link_keeps_the_broker \
  "${arguments[@]}"
