#!/usr/bin/env bash
# Installs the named Debian packages through apt when running as root;
# otherwise says what is missing and fails. Nothing to do when none are named.
#
#   bash scripts/apt-install.sh "WHAT NEEDS THEM" PACKAGE...
set -euo pipefail

why=$1
shift
[ $# -gt 0 ] || exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "setup: installing $*"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
  exit 0
fi
echo "setup: $why" >&2
echo "setup: missing here: $* (on Debian: sudo apt-get install $*)" >&2
exit 1
