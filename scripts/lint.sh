#!/usr/bin/env bash
# Formatting and lint of every Python file of the tree (the package, the
# tests, the benchmarks), with the settings of pyproject.toml: `ruff format
# --check` and `ruff check`; the formatting of every C++ file, with the
# settings of .clang-format; and clang-tidy with the checks of .clang-tidy
# over the C++ of src/, tests/ and bench/, from the compile commands of the
# plain preset (configured here when they are missing). Changes nothing;
# exits non-zero on any finding.
#   PYTHON=path/to/python bash scripts/lint.sh
# PYTHON is an interpreter with ruff installed (the test extras bring it); by
# default the newest environment of scripts/python-tests.sh that has it (see
# tool_python in scripts/find-python.sh). To apply what it asks for:
#   "$PYTHON" -m ruff format . && "$PYTHON" -m ruff check --fix .
#   git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/find-python.sh
PYTHON=$(tool_python ruff)
if ! "$PYTHON" -m ruff --version >/dev/null 2>&1; then
  echo "lint: $PYTHON has no ruff; install the test extras (pip install '.[test]'), or" \
    "run scripts/python-tests.sh once, or set PYTHON" >&2
  exit 2
fi
status=0
"$PYTHON" -m ruff format --check --diff . || status=1
"$PYTHON" -m ruff check . || status=1
if command -v clang-format >/dev/null; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror || status=1
else
  echo "lint: no clang-format here (scripts/setup-tests.sh installs it)" >&2
  status=1
fi
if command -v clang-tidy >/dev/null; then
  [ -f build/plain/compile_commands.json ] || cmake --preset plain >/dev/null
  # Each source once, though the plain tree compiles some of them twice (for
  # each POSIX backend).
  "$PYTHON" - build/plain/compile_commands.json "$(pwd)" >build/clang-tidy-files.txt <<'LIST'
import json, os, sys
root = sys.argv[2] + os.sep
seen = []
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(tuple(root + part + os.sep for part in ("src", "tests", "bench"))):
        if path not in seen:
            seen.append(path)
print("\n".join(seen))
LIST
  # The compile commands are GCC's: Clang's front end is told to let pass the
  # warning options that only GCC knows.
  if ! tr '\n' '\0' <build/clang-tidy-files.txt |
       xargs -0 -n 4 -P "${SIMWIRE_JOBS:-2}" clang-tidy -p build/plain --quiet \
         --extra-arg=-Wno-unknown-warning-option >build/clang-tidy.log 2>&1; then
    grep -E 'error:|warning:' build/clang-tidy.log | sort -u
    echo "lint: clang-tidy findings above (all of them in build/clang-tidy.log)" >&2
    status=1
  fi
else
  echo "lint: no clang-tidy here (scripts/setup-tests.sh installs it)" >&2
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "lint: clean"
else
  echo "lint: FAILED (formatting or lint findings above)" >&2
fi
exit "$status"
