#!/usr/bin/env bash
# Builds and runs every test: the C++ suite plain, under AddressSanitizer
# (with LeakSanitizer and UndefinedBehaviorSanitizer) and ThreadSanitizer, the
# first two on both POSIX backends, each fuzz target briefly, the Python suite
# (with a short run of the hostile peer) on this machine's interpreters and
# its client-side part once more over the portable POSIX backend, the type
# checks, formatting and lint, the strict Clang/libc++ build, the package as
# users install it, a smoke run of the
# benchmarks, the Windows suite under Wine, the documentation, and the C++
# library as users install it.
#
# Each step is a script of its own, which the named sessions of noxfile.py run
# one at a time (`nox -s cpp`, `nox -s python`, ...); this is their one list.
# A failed step does not stop the later ones; the last line says whether all
# of them passed, and names the steps that did not.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-tests.sh

failed=()

bash scripts/cpp-tests.sh || failed+=("C++ suite")

echo "=== fuzz targets"
bash scripts/fuzz.sh "${SIMWIRE_FUZZ_SECONDS:-15}" || failed+=("fuzz targets")

# The Python suite runs the hostile peer (tests/python/wire/test_chaos.py) this long.
# It runs on the oldest and the newest CPython found, which keeps the whole
# command well under half an hour; SIMWIRE_ALL_PYTHONS=1 runs it on every one
# (as `bash scripts/python-tests.sh` alone does).
export SIMWIRE_CHAOS_SECONDS=${SIMWIRE_CHAOS_SECONDS:-15}
if [ "${SIMWIRE_ALL_PYTHONS:-0}" = 1 ]; then
  bash scripts/python-tests.sh || failed+=("Python suite")
else
  bash scripts/python-tests.sh --ends || failed+=("Python suite")
fi

# The Python tests that reach the native modules (the wire level, the
# client, the stand-in against it, the package) once more, on the newest
# CPython only, over a module built with the portable POSIX backend forced
# (poll and a self-pipe). The command-line, view, bridge and docs tests sit
# above the client and would only repeat themselves.
started=$SECONDS
above=()
for folder in cli view bridge docs demo; do
  above+=("--ignore=$PWD/tests/python/$folder")
done
bash scripts/python-tests.sh --portable --newest "${above[@]}" || failed+=("Python suite over the portable backend")
echo "(the Python tests over the portable backend took $((SECONDS - started)) s)"

# mypy --strict and ruff run from the newest interpreter's environment that
# the Python suite made; clang-format and clang-tidy check the C++.
echo "=== type checks"
bash scripts/typecheck.sh || failed+=("type checks")
echo "=== formatting and lint"
bash scripts/lint.sh || failed+=("formatting and lint")

# Clang with libc++, standard C++ with pedantic warnings as errors: the
# library, its C++ suite and the module.
started=$SECONDS
bash scripts/clang-tests.sh || failed+=("Clang/libc++ build")
echo "(the Clang/libc++ build and its tests took $((SECONDS - started)) s)"

# The package as users install it: the sdist, and a wheel with no compiler.
# (The manylinux_2_17 wheel is tested by `bash scripts/package-tests.sh
# wheel-2_17` alone: Zig builds its libc++ for glibc 2.17 first, some 8 CPU
# minutes, far more than this command has for it.)
bash scripts/package-tests.sh || failed+=("package")

# The benchmarks with small counts, so that they keep working.
echo "=== benchmark smoke run"
bash scripts/bench.sh --smoke >build/bench-smoke.log 2>&1 || { cat build/bench-smoke.log; failed+=("benchmark smoke run"); }
tail -n 5 build/bench-smoke.log

bash scripts/windows-tests.sh || failed+=("Windows suite")

# The documentation site, strict: a warning, a broken link or a missing
# reference target fails it. It builds with the newest environment of the
# Python suite, which has simwire and the site's tools (the test extra brings
# them from CPython 3.9 on); the examples on its pages ran in that suite.
echo "=== documentation site"
docs_python=$(source scripts/find-python.sh && tool_python mkdocs)
if "$docs_python" -c "import mkdocs, simwire" 2>/dev/null; then
  PYTHON=$docs_python bash scripts/docs.sh || failed+=("documentation site")
else
  bash scripts/docs.sh || failed+=("documentation site")
fi

# The C++ library as users install it: the examples built out of tree with
# GCC and Clang, static and shared, run against the stand-in, the C interface
# through ctypes, and a Windows build of an example run under Wine.
echo "=== C++ library: install, examples, C interface"
bash scripts/sdk-tests.sh || failed+=("C++ library as installed")

if [ ${#failed[@]} -ne 0 ]; then
  echo "SOME TESTS FAILED: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')"
  exit 1
fi
echo "ALL TESTS PASSED"
