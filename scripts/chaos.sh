#!/usr/bin/env bash
# Runs the hostile peer (tests/python/support/chaos.py) against the client as
# long as asked: seeded, so a run repeats; a failure prints the seed of its
# episode.
#
#   scripts/chaos.sh [--seconds N] [--seed S] [--sanitize] [--no-short-junk]
#                    [--transports pipe,tcp4] [--episode-seed E]
#
# --sanitize builds the module under AddressSanitizer and
# UndefinedBehaviorSanitizer into build/venv-sanitize and runs the peer
# against it (the interpreter is not instrumented, so the sanitizer's runtime
# is preloaded into it); any report ends the run with a failure.
# --no-short-junk leaves out the 4 to 11 byte messages that the client drops.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

sanitize=0
arguments=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --sanitize) sanitize=1 ;;
    *) arguments+=("$1") ;;
  esac
  shift
done

python=${SIMWIRE_PYTHON:-python3}
if [[ $sanitize == 0 ]]; then
  venv=build/venv
  if [[ ! -x $venv/bin/python ]]; then
    "$python" -m venv "$venv"
  fi
  "$venv/bin/pip" install -q "$root" >/dev/null
  cd build
  exec "venv/bin/python" ../tests/python/support/chaos.py "${arguments[@]}"
fi

venv=build/venv-sanitize
if [[ ! -x $venv/bin/python ]]; then
  "$python" -m venv "$venv"
fi
echo "chaos: building the module under AddressSanitizer and UndefinedBehaviorSanitizer"
"$venv/bin/pip" install -q \
  --config-settings=cmake.define.SIMWIRE_SANITIZE=address,undefined \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings=build-dir=build/sanitize-module "$root" >/dev/null
# The sanitizer's runtime goes first; the C++ runtime with it, so that the
# runtime finds the exception functions it wraps when it starts (the
# interpreter itself does not load them).
runtime=$(${CXX:-g++} -print-file-name=libasan.so)
cxx_runtime=$(${CXX:-g++} -print-file-name=libstdc++.so)
if [[ ! -e $runtime || ! -e $cxx_runtime ]]; then
  echo "chaos: SKIPPED: no AddressSanitizer runtime found (libasan.so of ${CXX:-g++})"
  exit 0
fi
# The interpreter's own allocations are never freed at exit: leak reports
# would be about it, not the module.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd build
LD_PRELOAD="$runtime $cxx_runtime" exec "venv-sanitize/bin/python" ../tests/python/support/chaos.py \
  --stall-timeout 5 "${arguments[@]}"
