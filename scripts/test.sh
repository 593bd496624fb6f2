#!/usr/bin/env bash
# Builds and runs every test: the C++ suite plain and under AddressSanitizer
# (with LeakSanitizer) and ThreadSanitizer, the Python suite on this machine's
# interpreters, and the Windows suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup-tests.sh

jobs=${SIMWIRE_JOBS:-2}
status=0

run_cpp() { # name, extra cmake args...
  local name=$1; shift
  echo "=== C++ tests: $name"
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  ctest --test-dir "build/$name" -j "$jobs" --output-on-failure || status=1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_cpp plain
run_cpp address -DSIMWIRE_SANITIZE=address
run_cpp thread -DSIMWIRE_SANITIZE=thread

if [ -f pyproject.toml ]; then
  bash scripts/python-tests.sh || status=1
fi

if [ -f scripts/windows-tests.sh ]; then
  bash scripts/windows-tests.sh || status=1
fi

if [ $status -ne 0 ]; then
  echo "SOME TESTS FAILED"
else
  echo "ALL TESTS PASSED"
fi
exit $status
