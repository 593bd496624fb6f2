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

bash "$(dirname "$0")/apt-install.sh" \
  "building simwire needs a C++17 compiler and Python 3.7 or later with venv and its headers." \
  "${need[@]}"
