#!/usr/bin/env bash
# Builds and runs the C++ suite in named builds of CMakePresets.json, each in
# build/PRESET: with every branch that macOS and FreeBSD take forced
# (bsd-branches), under AddressSanitizer (with LeakSanitizer and
# UndefinedBehaviorSanitizer in the same build, the Linux and the portable
# backend side by side) and under ThreadSanitizer. Every build runs even when
# an earlier one failed; the exit code says whether all of them built and
# passed.
#
# The plain build of the Linux backend is not among the defaults: the strict
# Clang/libc++ build (scripts/clang-tests.sh) runs the same suite over it
# unsanitized, and a third full build would only cost the test command time.
#
#   bash scripts/cpp-tests.sh [PRESET...]    # default: bsd-branches address thread
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-tests.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(bsd-branches address thread)
jobs=${SIMWIRE_JOBS:-2}

# A sanitizer finding ends the program that made it, so that ctest sees a failure.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

status=0
for name in "${presets[@]}"; do
  echo "=== C++ tests: $name"
  if ! cmake --preset "$name" >/dev/null || ! cmake --build "build/$name" -j "$jobs"; then
    echo "C++ tests: $name: the build failed"
    status=1
    continue
  fi
  ctest --test-dir "build/$name" -j "$jobs" --output-on-failure || status=1
done
exit $status
