#!/usr/bin/env bash
# The strict build: Clang with libc++ (not the system's libstdc++), standard
# C++17 with no GNU extensions, -Wall -Wextra -Wpedantic -Werror, of the
# library, its C++ suite and the Python module (the clang-libcxx preset);
# then the C++ suite runs, and the module, staged beside a copy of the Python
# package, passes the packaging smoke test against the stand-in.
#
# GoogleTest is built from Debian's source package against libc++ first, once
# (build/libcxx-googletest): the system's libgtest is built for libstdc++ and
# cannot link with libc++ objects.
#
#   bash scripts/clang-tests.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup-tests.sh

need=()
command -v clang++ >/dev/null || need+=(clang)
[ -f /usr/include/c++/v1/vector ] || [ -n "$(ls /usr/lib/llvm-*/include/c++/v1/vector 2>/dev/null)" ] ||
  need+=(libc++-dev libc++abi-dev)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
bash scripts/apt-install.sh "the strict build needs clang, libc++ and GoogleTest's sources." "${need[@]}"

jobs=${SIMWIRE_JOBS:-2}
build=$root/build/clang-libcxx
gtest_prefix=$root/build/libcxx-googletest
if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "clang-tests: building GoogleTest against libc++"
  cmake -S /usr/src/googletest -B "$root/build/libcxx-googletest-build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
    -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DBUILD_GMOCK=OFF -DCMAKE_CXX_STANDARD=17 >/dev/null
  cmake --build "$root/build/libcxx-googletest-build" -j "$jobs" >/dev/null
  cmake --install "$root/build/libcxx-googletest-build" >/dev/null
fi

# The module's interpreter: the newest CPython here, in an environment of its
# own with the pybind11 that the package builds with.
source scripts/find-python.sh
python=""
for minor in 13 12 11 10 9 8 7; do
  python=$(find_python "$minor")
  [ -z "$python" ] || break
done
[ -n "$python" ] || python=python3
venv=$root/build/venv-clang
pybind11=$(sed -n 's/.*"\(pybind11==[0-9.]*\)".*/\1/p' pyproject.toml | head -n 1)
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -m pybind11 --cmakedir >/dev/null 2>&1; then
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q "$pybind11"
fi

echo "=== clang-libcxx: build"
cmake --preset clang-libcxx -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
cmake --build "$build" -j "$jobs"

status=0
echo "=== clang-libcxx: C++ tests"
ctest --test-dir "$build" -j "$jobs" --output-on-failure "$@" || status=1

# The package as it would be installed, with this build's modules.
echo "=== clang-libcxx: the module"
stage=$build/stage
rm -rf "$stage"
mkdir -p "$stage"
cp -R python/simwire "$stage/simwire"
cp "$build"/src/module/_native*.so "$build"/src/module/_connection*.so \
   "$build"/generated/simwire/_peer_names.py "$build"/generated/simwire/_protocol_numbers.py \
   "$stage/simwire/"
version=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml | head -n 1)
printf '__version__ = "%s"\n' "$version" >"$stage/simwire/_version.py"
# grep reads all of ldd's output: `grep -q` may stop at the first match, and
# under pipefail ldd's broken pipe would then fail the check.
if ldd "$build"/src/module/_native*.so | grep 'libc++' >/dev/null; then
  echo "the module links libc++"
else
  echo "clang-tests: the module does not link libc++; FAILED"
  status=1
fi
(cd "$root/build" && PYTHONPATH=$stage "$venv/bin/python" "$root/tests/packaging/smoke.py") ||
  status=1

[ $status -eq 0 ] && echo "clang-tests: passed" || echo "clang-tests: FAILED"
exit $status
