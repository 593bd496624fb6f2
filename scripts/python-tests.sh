#!/usr/bin/env bash
# Runs the Python tests on every CPython from 3.7 to 3.13 that this machine
# has: for each minor version the newest one that pyenv has, else the
# system's python3.N (/usr/local/bin, /usr/bin). Each version gets one virtual
# environment, build/venv-3.N, which is kept; simwire is built into it again
# only when the sources changed since the last build. It says which versions
# ran and which were not found. With --ends, only the oldest and the newest
# version found run; with --oldest or --newest, only that one. With
# --portable, simwire is built with the portable POSIX backend forced (poll
# and a self-pipe instead of epoll and eventfd), into build/venv-portable-3.N.
# With --io-only, only the tests whose outcome depends on the module's I/O
# run: the wire-level module, the client and the command (what a backend can
# change); the tools above them (the view, the bridge, replay, the docs) are
# the same code over either backend.
#
#   bash scripts/python-tests.sh [--portable] [--ends|--oldest|--newest] [--io-only] [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup-build.sh

source scripts/find-python.sh

minors=()
missing=()
for minor in 7 8 9 10 11 12 13; do
  if [ -n "$(find_python "$minor")" ]; then
    minors+=("$minor")
  else
    missing+=("3.$minor")
  fi
done
flavour=""
build_options=()
if [ "${1:-}" = "--portable" ]; then
  shift
  flavour=-portable
  build_options=(-Ccmake.define.SIMWIRE_PORTABLE_BACKEND=ON)
fi
if [ "${1:-}" = "--ends" ]; then
  shift
  if [ ${#minors[@]} -gt 2 ]; then
    minors=("${minors[0]}" "${minors[-1]}")
  fi
elif [ "${1:-}" = "--oldest" ]; then
  shift
  if [ ${#minors[@]} -gt 1 ]; then
    minors=("${minors[0]}")
  fi
elif [ "${1:-}" = "--newest" ]; then
  shift
  if [ ${#minors[@]} -gt 1 ]; then
    minors=("${minors[-1]}")
  fi
fi

tests=("$root/tests/python")
if [ "${1:-}" = "--io-only" ]; then
  shift
  tests=("$root/tests/python/wire" "$root/tests/python/client" "$root/tests/python/cli")
fi

ran=()
failed=()
for minor in "${minors[@]}"; do
  version=3.$minor
  py=$(find_python "$minor")
  echo "=== Python tests${flavour:+ (portable backend)} on CPython $("$py" -c 'import platform; print(platform.python_version())') ($py)"
  venv=$root/build/venv$flavour-$version
  stamp=$venv/.simwire-installed
  if [ ! -x "$venv/bin/python" ]; then
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
  fi
  if [ ! -f "$stamp" ] || [ -n "$(find src python cmake CMakeLists.txt pyproject.toml \
                                     -newer "$stamp" -print -quit)" ]; then
    rm -f "$stamp"
    if ! "$venv/bin/python" -m pip install -q "${build_options[@]}" "$root[test]"; then
      echo "python tests: CPython $version: simwire did not build"
      failed+=("$version")
      continue
    fi
    touch "$stamp"
  fi
  if (cd "$root/build" && "$venv/bin/python" -m pytest -q -p no:cacheprovider \
        "${tests[@]}" "$@"); then
    ran+=("$version")
  else
    failed+=("$version")
  fi
done

echo "python tests: passed on CPython ${ran[*]:-(none)}"
[ ${#failed[@]} -eq 0 ] || echo "python tests: FAILED on CPython ${failed[*]}"
[ ${#missing[@]} -eq 0 ] || echo "python tests: not found here: CPython ${missing[*]}"
[ ${#failed[@]} -eq 0 ] && [ ${#ran[@]} -gt 0 ]
