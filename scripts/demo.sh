#!/usr/bin/env bash
# Runs the demo: python -m simwire.demo, against a simulator when one is
# reachable, else against the stand-in simulator, until Ctrl-C.
#
#   bash scripts/demo.sh [--seconds N] [demo options...]
#
# Installs what it needs on a fresh Debian machine (as root: the compiler,
# CMake, Ninja, Python with venv and headers) and builds simwire into
# build/venv-demo the first time, and again whenever the sources changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh

python_ready() {
  command -v python3 >/dev/null &&
    python3 -c 'import ensurepip, venv, os, sysconfig
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' 2>/dev/null
}

if ! python_ready; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "demo: installing python3 python3-venv python3-dev"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3 python3-venv python3-dev >/dev/null
  else
    echo "demo: please install Python 3.7 or later with venv and its headers" \
         "(Debian: python3 python3-venv python3-dev)" >&2
    exit 1
  fi
fi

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
  "$venv/bin/python" -m pip install -q "$root"
  touch "$stamp"
fi
exec "$venv/bin/python" -m simwire.demo "$@"
