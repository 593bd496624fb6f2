#!/usr/bin/env bash
# Makes sure that what building and installing simwire needs is there: a C++
# compiler and Python 3.7 or later with venv and its headers. Everything else
# (CMake, Ninja, the build backend, pybind11) comes from PyPI through pip's
# build isolation. As root on Debian it installs what is missing through apt;
# otherwise it says what to install and fails.
#
#   bash scripts/setup-build.sh [PYTHON]     # default: python3
set -euo pipefail

python=${1:-python3}

have_compiler() {
  command -v "${CXX:-c++}" >/dev/null || command -v g++ >/dev/null || command -v clang++ >/dev/null
}

have_python() {
  command -v "$python" >/dev/null &&
    "$python" -c 'import sys, ensurepip, venv, os, sysconfig
assert sys.version_info >= (3, 7)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' 2>/dev/null
}

need=()
have_compiler || need+=(g++)
have_python || need+=(python3 python3-venv python3-dev)

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "setup: installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  exit 0
fi
echo "setup: building simwire needs a C++17 compiler and Python 3.7 or later with venv" \
     "and its headers." >&2
echo "setup: missing here: ${need[*]} (on Debian: sudo apt-get install ${need[*]})" >&2
exit 1
