#!/usr/bin/env bash
# mypy --strict on the package (from the source tree, with the stubs of its
# extension modules), on the Python benchmarks, on the programs of tests/typing and on every Python example of
# the documentation and the README (those marked "not run" included).
#   PYTHON=path/to/python bash scripts/typecheck.sh
# PYTHON is an interpreter with mypy installed (the test extras bring it); by
# default the newest environment of scripts/python-tests.sh that has it (see
# tool_python in scripts/find-python.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/find-python.sh
PYTHON=$(tool_python mypy)
if ! "$PYTHON" -m mypy --version >/dev/null 2>&1; then
  echo "typecheck: $PYTHON has no mypy; install the test extras (pip install '.[test]'), or" \
    "run scripts/python-tests.sh once, or set PYTHON" >&2
  exit 2
fi
examples=$(mktemp -d)
trap 'rm -rf "$examples"' EXIT
"$PYTHON" scripts/docs/examples.py "$examples"
export MYPYPATH=python
"$PYTHON" -m mypy --config-file pyproject.toml --strict --no-incremental -p simwire
"$PYTHON" -m mypy --config-file pyproject.toml --strict --no-incremental bench/*.py
# A user's program annotated as before data sets were generic keeps checking.
"$PYTHON" -m mypy --config-file pyproject.toml --strict --no-incremental tests/typing/*.py
for example in "$examples"/*.py; do
  "$PYTHON" -m mypy --config-file pyproject.toml --strict --no-incremental "$example"
done
