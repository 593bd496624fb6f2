#!/usr/bin/env bash
# mypy --strict on the package (from the source tree, with the stubs of its
# extension modules), on the Python benchmarks and on every Python example of
# the documentation (docs/, those marked "not run" included).
#   PYTHON=path/to/python bash scripts/typecheck.sh
# PYTHON is an interpreter with mypy installed (the test extras bring it);
# by default the build's virtual environment.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-build/venv/bin/python}
examples=$(mktemp -d)
trap 'rm -rf "$examples"' EXIT
"$PYTHON" scripts/docs/examples.py "$examples"
export MYPYPATH=python
"$PYTHON" -m mypy --config-file pyproject.toml --strict --no-incremental -p simwire
"$PYTHON" -m mypy --config-file pyproject.toml --strict --no-incremental bench/*.py
for example in "$examples"/*.py; do
  "$PYTHON" -m mypy --config-file pyproject.toml --strict --no-incremental "$example"
done
