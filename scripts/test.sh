#!/usr/bin/env bash
# Builds and runs every test: the C++ suite plain, under AddressSanitizer
# (with LeakSanitizer and UndefinedBehaviorSanitizer) and ThreadSanitizer, the
# first two on both POSIX backends, each fuzz target briefly, the Python suite
# (with a short run of the hostile peer) on this machine's interpreters and
# once more over the portable POSIX backend, the type checks, the strict
# Clang/libc++ build, the package as users install it, a smoke run of the
# benchmarks, and the Windows suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup-tests.sh

jobs=${SIMWIRE_JOBS:-2}
status=0

run_cpp() { # preset of CMakePresets.json; builds in build/PRESET
  local name=$1
  echo "=== C++ tests: $name"
  cmake --preset "$name" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  ctest --test-dir "build/$name" -j "$jobs" --output-on-failure || status=1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export UBSAN_OPTIONS=print_stacktrace=1
# The plain and address trees link every test program a second time against
# the portable POSIX backend (NAME_portable): the programs are compiled once.
run_cpp plain
run_cpp address # with UndefinedBehaviorSanitizer in the same build
run_cpp thread

echo "=== fuzz targets"
bash scripts/fuzz.sh "${SIMWIRE_FUZZ_SECONDS:-15}" || status=1

# The Python suite runs the hostile peer (tests/python/test_chaos.py) this long.
# It runs on the oldest and the newest CPython found, which keeps the whole
# command well under half an hour; SIMWIRE_ALL_PYTHONS=1 runs it on every one
# (as `bash scripts/python-tests.sh` alone does).
export SIMWIRE_CHAOS_SECONDS=${SIMWIRE_CHAOS_SECONDS:-15}
if [ "${SIMWIRE_ALL_PYTHONS:-0}" = 1 ]; then
  bash scripts/python-tests.sh || status=1
else
  bash scripts/python-tests.sh --ends || status=1
fi

# The whole Python suite once more, on the newest CPython only, over a module
# built with the portable POSIX backend forced (poll and a self-pipe).
started=$SECONDS
bash scripts/python-tests.sh --portable --newest || status=1
echo "(the Python suite over the portable backend took $((SECONDS - started)) s)"

# mypy --strict on the package and the README's examples, from the newest
# interpreter's environment that the Python suite made.
echo "=== type checks"
newest=$(ls -d build/venv-3.* 2>/dev/null | sort -V | tail -n 1)
if [ -n "$newest" ] && [ -x "$newest/bin/mypy" ]; then
  PYTHON=$newest/bin/python bash scripts/typecheck.sh || status=1
else
  echo "type checks: no environment with mypy; FAILED"
  status=1
fi

# Formatting and lint: ruff on the Python code, clang-format on the C++.
echo "=== formatting and lint"
if [ -n "$newest" ]; then
  PYTHON=$newest/bin/python bash scripts/lint.sh || status=1
else
  echo "lint: no environment with ruff; FAILED"
  status=1
fi

# Clang with libc++, standard C++ with pedantic warnings as errors: the
# library, its C++ suite and the module.
started=$SECONDS
bash scripts/clang-tests.sh || status=1
echo "(the Clang/libc++ build and its tests took $((SECONDS - started)) s)"

# The package as users install it: the sdist, and a wheel with no compiler.
# (The manylinux_2_17 wheel is tested by `bash scripts/package-tests.sh
# wheel-2_17` alone: Zig builds its libc++ for glibc 2.17 first, some 8 CPU
# minutes, far more than this command has for it.)
bash scripts/package-tests.sh || status=1

# The benchmarks with small counts, so that they keep working.
echo "=== benchmark smoke run"
bash scripts/bench.sh --smoke >build/bench-smoke.log 2>&1 || { cat build/bench-smoke.log; status=1; }
tail -n 5 build/bench-smoke.log

if [ -f scripts/windows-tests.sh ]; then
  bash scripts/windows-tests.sh || status=1
fi

if [ $status -ne 0 ]; then
  echo "SOME TESTS FAILED"
else
  echo "ALL TESTS PASSED"
fi
exit $status
