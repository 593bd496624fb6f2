#!/usr/bin/env bash
# Runs the demo: python -m simwire.demo, against a simulator when one is
# reachable, else against the stand-in simulator, until Ctrl-C.
#
#   bash scripts/demo.sh [--seconds N] [demo options...]
#   bash scripts/demo.sh --view     # the same on a page in the browser (simwire view)
#
# Needs a C++ compiler and Python 3.7 or later with venv (installed through
# apt when run as root on Debian, see scripts/setup-build.sh); everything else
# comes from PyPI. Builds simwire into build/venv-demo the first time, and
# again whenever the sources changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup-build.sh

venv=$root/build/venv-demo
stamp=$venv/.simwire-installed
if [ ! -x "$venv/bin/python" ]; then
  echo "demo: creating build/venv-demo"
  python3 -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
fi
if [ ! -f "$stamp" ] || [ -n "$(find src python cmake CMakeLists.txt pyproject.toml \
                                   -newer "$stamp" -print -quit)" ]; then
  echo "demo: building simwire into build/venv-demo (about a minute)"
  rm -f "$stamp"
  "$venv/bin/python" -m pip install -q "$root[view]"
  touch "$stamp"
fi
exec "$venv/bin/python" -m simwire.demo "$@"
