#!/usr/bin/env bash
# Builds and runs every test: the C++ suite plain, under AddressSanitizer
# (with LeakSanitizer and UndefinedBehaviorSanitizer) and ThreadSanitizer, the
# first two on both POSIX backends, each fuzz target briefly, the Python suite
# (with a short run of the hostile peer) on the oldest CPython over the Linux
# backend and on the newest over the portable POSIX backend, the type checks,
# formatting and lint, the strict Clang/libc++ build, the package as users
# install it, a smoke run of the benchmarks, the Windows suite under Wine, the
# macOS and FreeBSD cross builds, the documentation, and the C++ library as
# users install it.
#
# Each step is a script of its own, which the named sessions of noxfile.py run
# one at a time (`nox -s cpp`, `nox -s python`, ...); this is their one list.
# A failed step does not stop the later ones; the last line says whether all
# of them passed, and names the steps that did not.
set -euo pipefail
cd "$(dirname "$0")/.."

failed=()
timings=()
# step NAME COMMAND...: runs one step and notes how long it took and whether
# it failed.
step() {
  local name=$1 started=$SECONDS
  shift
  "$@" || failed+=("$name")
  timings+=("$(printf '%6d s  %s' $((SECONDS - started)) "$name")")
}

# Without the set-up nothing else can run.
step "set-up" bash scripts/setup-tests.sh --cross
if [ ${#failed[@]} -ne 0 ]; then
  echo "SOME TESTS FAILED: the set-up did not finish"
  exit 1
fi

# The macOS and FreeBSD cross builds (x86_64, arm64; x86_64) with Zig's
# compilers against those systems' own headers: the library, the C interface,
# the examples and the C++ test programs, built and checked, not run. They
# only compile, so they run beside the steps below at the lowest priority and
# take the CPU those leave idle (the Python suites wait on their peers much of
# the time); what they printed is shown once the rest is done.
mkdir -p build
cross_log=build/cross-tests.log
cross_started=$SECONDS
(nice -n 19 bash scripts/cross-tests.sh >"$cross_log" 2>&1) &
cross_pid=$!

step "C++ suite" bash scripts/cpp-tests.sh

echo "=== fuzz targets"
step "fuzz targets" bash scripts/fuzz.sh "${SIMWIRE_FUZZ_SECONDS:-15}"

# The Python suite runs the hostile peer (tests/python/wire/test_chaos.py) this long.
export SIMWIRE_CHAOS_SECONDS=${SIMWIRE_CHAOS_SECONDS:-15}
# The whole Python suite runs twice: on the oldest CPython found over the
# module as it is built here (the Linux backend: epoll, eventfd), and on the
# newest over a module built with the portable POSIX backend forced (poll, a
# self-pipe), the one that macOS and the BSDs get: there only the tests that a
# backend can change (the module, the client, the command). Each backend and
# each end of the supported versions is covered once, which keeps the command
# within its time; the wheel's smoke test (below) runs the Linux backend on a
# third version. SIMWIRE_ALL_PYTHONS=1 runs the whole suite on every CPython
# found, over both backends (as `bash scripts/python-tests.sh` alone does for
# the first).
if [ "${SIMWIRE_ALL_PYTHONS:-0}" = 1 ]; then
  step "Python suite" bash scripts/python-tests.sh
  step "Python suite over the portable backend" bash scripts/python-tests.sh --portable
else
  step "Python suite" bash scripts/python-tests.sh --oldest
  step "Python suite over the portable backend" bash scripts/python-tests.sh --portable --newest --io-only
fi

# mypy --strict and ruff run from the newest interpreter's environment that
# the Python suite made; clang-format and clang-tidy check the C++.
echo "=== type checks"
step "type checks" bash scripts/typecheck.sh
echo "=== formatting and lint"
step "formatting and lint" bash scripts/lint.sh

# Clang with libc++, standard C++ with pedantic warnings as errors: the
# library, its C++ suite and the module.
step "Clang/libc++ build" bash scripts/clang-tests.sh

# The package as users install it: the sdist, and a wheel with no compiler.
# (The manylinux_2_17 wheel is tested by `bash scripts/package-tests.sh
# wheel-2_17` alone: Zig builds its libc++ for glibc 2.17 first, some 8 CPU
# minutes, far more than this command has for it.)
step "package" bash scripts/package-tests.sh

# The benchmarks with small counts, so that they keep working.
echo "=== benchmark smoke run"
bench_smoke() {
  bash scripts/bench.sh --smoke >build/bench-smoke.log 2>&1 || { cat build/bench-smoke.log; return 1; }
}
step "benchmark smoke run" bench_smoke
tail -n 5 build/bench-smoke.log

step "Windows suite" bash scripts/windows-tests.sh


# The documentation site, strict: a warning, a broken link or a missing
# reference target fails it. It builds with the newest environment of the
# Python suite, which has simwire and the site's tools (the test extra brings
# them from CPython 3.9 on); the examples on its pages ran in that suite.
echo "=== documentation site"
docs_python=$(source scripts/find-python.sh && tool_python mkdocs)
if "$docs_python" -c "import mkdocs, simwire" 2>/dev/null; then
  step "documentation site" env PYTHON="$docs_python" bash scripts/docs.sh
else
  step "documentation site" bash scripts/docs.sh
fi

# The C++ library as users install it: the examples built out of tree with
# GCC and Clang, static and shared, run against the stand-in, the C interface
# through ctypes, and a Windows build of an example run under Wine.
echo "=== C++ library: install, examples, C interface"
step "C++ library as installed" bash scripts/sdk-tests.sh

echo "=== macOS and FreeBSD cross builds (beside the steps above)"
cross_status=0
wait "$cross_pid" || cross_status=$?
cat "$cross_log"
[ "$cross_status" -eq 0 ] || failed+=("macOS and FreeBSD cross builds")
timings+=("$(printf '%6d s  %s' $((SECONDS - cross_started)) "macOS and FreeBSD cross builds (beside the others)")")

echo "=== time per step"
printf '%s\n' "${timings[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "SOME TESTS FAILED: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')"
  exit 1
fi
echo "ALL TESTS PASSED"
