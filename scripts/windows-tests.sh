#!/usr/bin/env bash
# Cross-builds the library and its C++ tests for 64-bit Windows with MinGW-w64
# and runs them under Wine, headless. The build lives in build/windows.
#
#   scripts/windows-tests.sh [--keep-going] [ctest arguments...]
#
# --keep-going builds whatever compiles and runs the tests that were built,
# so one broken test program does not hide the results of the others.
# Installs the Debian packages it needs when run as root; otherwise, when
# they are missing, it says what to install and exits 0 with a SKIPPED line.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build/windows
packages=(g++-mingw-w64-x86-64-posix wine64 wine googletest)
compiler=x86_64-w64-mingw32-g++-posix
gtest_source=/usr/src/googletest

keep_going=0
if [[ ${1:-} == --keep-going ]]; then
  keep_going=1
  shift
fi

have_tools() {
  command -v "$compiler" >/dev/null && command -v wine >/dev/null &&
    command -v wineserver >/dev/null && [[ -f $gtest_source/CMakeLists.txt ]]
}

if ! have_tools; then
  if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
    echo "windows-tests: installing ${packages[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # A failed install falls through to the SKIPPED line below.
    timeout 900 apt-get update -qq || true
    timeout 1800 apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null || true
  fi
  if ! have_tools; then
    echo "windows-tests: SKIPPED: the cross build needs the Debian packages: ${packages[*]}"
    echo "windows-tests: install them with: apt-get install ${packages[*]}"
    exit 0
  fi
fi

generator=(-G Ninja)
if ! command -v ninja >/dev/null; then
  generator=(-G "Unix Makefiles")
fi
toolchain=$repo/cmake/toolchain-mingw-w64.cmake

# GoogleTest from Debian's source package, built once with the same toolchain
# into a prefix of its own.
gtest_prefix=$build/googletest
if [[ ! -f $gtest_prefix/lib/cmake/GTest/GTestConfig.cmake ]]; then
  echo "windows-tests: building GoogleTest for Windows"
  cmake -S "$gtest_source" -B "$build/googletest-build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DBUILD_GMOCK=OFF -DCMAKE_CXX_STANDARD=17 >/dev/null
  cmake --build "$build/googletest-build" -j2 >/dev/null
  cmake --install "$build/googletest-build" >/dev/null
fi

# The build itself is the mingw preset of CMakePresets.json (toolchain, tests
# on, build/windows/simwire); this script adds where it put GoogleTest, and
# the generator when Ninja is missing.
(cd "$repo" && cmake --preset mingw "${generator[@]}" -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" >/dev/null)

if [[ $keep_going == 1 ]]; then
  if [[ ${generator[*]} == *Ninja* ]]; then
    cmake --build "$build/simwire" -j2 -- -k 0 || echo "windows-tests: some targets did not build"
  else
    cmake --build "$build/simwire" -j2 -- -k || echo "windows-tests: some targets did not build"
  fi
else
  cmake --build "$build/simwire" -j2
fi

# Wine, headless and quiet: a private prefix under the build folder, no
# display, no debug channels, and no Mono or Gecko installer that would wait
# for a dialog.
export WINEPREFIX=$build/wineprefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "windows-tests: initialising the Wine prefix"
  mkdir -p "$WINEPREFIX"
  timeout 600 wineboot -i >/dev/null 2>&1 || true
  timeout 120 wineserver -w || true
fi

# One persistent server for the whole run, so no test pays Wine's cold start;
# a first program starts Wine's services with no terminal or pipe attached.
stop_wineserver() { timeout 60 wineserver -k >/dev/null 2>&1 || true; }
trap stop_wineserver EXIT
# (A server that is still up from an earlier run of this prefix is used as it is.)
wineserver -p </dev/null >/dev/null 2>&1 || true
timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# Wine links the user's documents folder to $HOME, again whenever it updates
# the prefix (which the first program above may have done). The configuration
# tests write SimWire.cfg into that folder (and put back what stood there),
# so it becomes a folder of the prefix's own, away from the real home.
for documents in "$WINEPREFIX"/drive_c/users/*/Documents; do
  if [[ -L $documents ]]; then
    rm -f "$documents"
    mkdir -p "$documents"
  fi
done

# Programs that listen on the default pipe or write the configuration places
# take turns (a resource lock of tests/CMakeLists.txt); the others run beside them.
ctest_arguments=(--test-dir "$build/simwire" --output-on-failure --timeout 300 -j2)
if [[ $keep_going == 1 ]]; then
  # Programs that did not build are left out rather than counted as failures.
  built=()
  while IFS= read -r name; do
    if [[ -f $build/simwire/tests/$name.exe ]]; then
      built+=("$name")
    else
      echo "windows-tests: not built: $name"
    fi
  done < <(ctest --test-dir "$build/simwire" -N | sed -n 's/^ *Test *#[0-9]*: //p')
  if [[ ${#built[@]} == 0 ]]; then
    echo "windows-tests: no test program was built"
    exit 1
  fi
  regex=$(printf '^%s$|' "${built[@]}")
  ctest_arguments+=(-R "${regex%|}")
fi
timeout 3600 ctest "${ctest_arguments[@]}" "$@"
