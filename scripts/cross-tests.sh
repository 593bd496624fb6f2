#!/usr/bin/env bash
# Cross-builds simwire for macOS (x86_64 and arm64) and FreeBSD (x86_64) with
# Zig's C and C++ compilers, against those systems' own headers and libraries
# as Zig ships them, under the same warnings-as-errors as the Linux build:
# GoogleTest (from Debian's source, /usr/src/googletest), the library static
# and shared, the C interface, every C++ test program, the fuzz targets'
# corpus replays, and the C and C++ examples against the installed library.
# Nothing here can run them; the script checks that each output is a Mach-O
# or FreeBSD ELF file of the target's architecture. A user on those systems
# runs the tests with ctest after a native build (docs/platforms.md).
#
#   bash scripts/cross-tests.sh [TARGET...]   # default: x86_64-macos aarch64-macos x86_64-freebsd
#   bash scripts/cross-tests.sh --warm        # only builds Zig's libc++ for each target, once
#
# Everything lands in build/cross/TARGET/. Zig is the ziglang package from
# PyPI, pinned, in build/venv-zig-cross: a newer one than the manylinux_2_17
# wheel's (build/venv-zig), since Zig ships FreeBSD's headers and libraries
# from 0.15 on. Zig keeps what it built for a target (its libc++ above all,
# minutes of CPU the first time) in its global cache, which
# `scripts/setup-tests.sh --cross` warms.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cross=$repo/build/cross
jobs=${SIMWIRE_JOBS:-2}
gtest_source=/usr/src/googletest
zig_version=0.15.2

warm_only=0
if [[ ${1:-} == --warm ]]; then
  warm_only=1
  shift
fi
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(x86_64-macos aarch64-macos x86_64-freebsd)

generator=(-G Ninja)
command -v ninja >/dev/null || generator=(-G "Unix Makefiles")

zig_venv=$repo/build/venv-zig-cross
if ! "$zig_venv/bin/python" -m ziglang version 2>/dev/null | grep -qx "$zig_version"; then
  echo "cross-tests: installing Zig's compiler (ziglang $zig_version) into build/venv-zig-cross"
  python3 -m venv "$zig_venv"
  "$zig_venv/bin/python" -m pip install -q "ziglang==$zig_version"
fi
zig=$("$zig_venv/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')

# write_wrappers TARGET: CMake takes one program for each tool.
write_wrappers() {
  local target=$1 wrappers=$cross/$1/zig
  mkdir -p "$wrappers"
  for tool in cc c++; do
    printf '#!/bin/sh\nexec "%s" %s -target %s "$@"\n' "$zig" "$tool" "$target" >"$wrappers/$tool"
  done
  for tool in ar ranlib; do
    printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$tool" >"$wrappers/$tool"
  done
  chmod +x "$wrappers"/*
}

# warm TARGET: links a small threaded C++ program, which makes Zig build its
# libc++ and libc++abi for the target into its global cache.
warm() {
  local target=$1 folder=$cross/$1/warm
  mkdir -p "$folder"
  printf '#include <thread>\nint main() { std::thread([] {}).join(); }\n' >"$folder/warm.cpp"
  "$cross/$target/zig/c++" -std=c++17 "$folder/warm.cpp" -o "$folder/warm"
}

# run_logged LOG COMMAND...: the command's output goes to LOG, shown when it fails.
run_logged() {
  local log=$1
  shift
  if "$@" >"$log" 2>&1; then
    return 0
  fi
  tail -n 60 "$log"
  return 1
}

# What `file` says of an executable or shared library of each target.
expected_kind() {
  case $1 in
  x86_64-macos) echo 'Mach-O 64-bit .*x86_64' ;;
  aarch64-macos) echo 'Mach-O 64-bit .*arm64' ;;
  x86_64-freebsd) echo 'ELF 64-bit LSB .*x86-64.*FreeBSD' ;;
  esac
}

# check_outputs TARGET FILE...: each file is a program or library of the
# target (a static library: each of its objects).
check_outputs() {
  local target=$1 kind bad=0 file
  kind=$(expected_kind "$target")
  shift
  for file in "$@"; do
    if [[ $file == *.a ]]; then
      local members=$cross/$target/members
      rm -rf "$members" && mkdir -p "$members"
      (cd "$members" && "$zig" ar x "$file")
      local object
      for object in "$members"/*.o; do
        # An object carries no ABI note: the architecture and format tell.
        if ! file -b "$object" | grep -Eq "${kind%%.\*FreeBSD}"; then
          echo "cross-tests: $target: $(basename "$file"): $(basename "$object") is $(file -b "$object")"
          bad=1
        fi
      done
      rm -rf "$members"
    elif [[ $file == *.so* ]]; then
      # A shared library carries no ABI note either: FreeBSD's is told by the
      # C library it needs (libc.so.7; glibc's is libc.so.6).
      if ! file -b "$file" | grep -Eq "${kind%%.\*FreeBSD}" ||
        ! readelf -d "$file" | grep -q 'Shared library: \[libc\.so\.7\]'; then
        echo "cross-tests: $target: $file is $(file -b "$file")"
        bad=1
      fi
    elif ! file -b "$file" | grep -Eq "$kind"; then
      echo "cross-tests: $target: $file is $(file -b "$file")"
      bad=1
    fi
  done
  return $bad
}

# Nothing built here runs, so nothing is optimised and no debug information
# is written: the compiler's checks and warnings are the same, at a fraction
# of the time. Zig also keeps each object it compiled in its global cache,
# keyed by the source, its headers and the flags: a later run, even in a
# fresh build folder of the same tree, takes them from there.
build_type=None

# build_target TARGET: everything of one target; prints what it built.
build_target() {
  local target=$1 out=$cross/$1
  local toolchain=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-zig.cmake"
    -DSIMWIRE_ZIG_TARGET="$target" -DSIMWIRE_ZIG_WRAPPERS="$out/zig")
  mkdir -p "$out/logs"

  local gtest=$out/googletest
  if [[ ! -f $gtest/lib/cmake/GTest/GTestConfig.cmake ]]; then
    run_logged "$out/logs/googletest" cmake -S "$gtest_source" -B "$out/googletest-build" \
      "${generator[@]}" "${toolchain[@]}" -DCMAKE_BUILD_TYPE="$build_type" -DBUILD_GMOCK=OFF \
      -DCMAKE_CXX_STANDARD=17 -DCMAKE_INSTALL_PREFIX="$gtest" || return 1
    run_logged "$out/logs/googletest-build" cmake --build "$out/googletest-build" -j "$jobs" || return 1
    run_logged "$out/logs/googletest-install" cmake --install "$out/googletest-build" || return 1
  fi

  # The static library with the tests (as the plain preset builds them), and
  # that library installed for the C example.
  run_logged "$out/logs/static" cmake -S "$repo" -B "$out/static" "${generator[@]}" "${toolchain[@]}" \
    -DCMAKE_BUILD_TYPE="$build_type" -DSIMWIRE_WERROR=ON -DSIMWIRE_BUILD_TESTS=ON \
    -DGTest_DIR="$gtest/lib/cmake/GTest" -DCMAKE_INSTALL_PREFIX="$out/prefix-static" || return 1
  run_logged "$out/logs/static-build" cmake --build "$out/static" -j "$jobs" || return 1
  run_logged "$out/logs/static-install" cmake --install "$out/static" || return 1
  # The shared library alone, installed for the C++ examples.
  run_logged "$out/logs/shared" cmake -S "$repo" -B "$out/shared" "${generator[@]}" "${toolchain[@]}" \
    -DCMAKE_BUILD_TYPE="$build_type" -DSIMWIRE_WERROR=ON -DSIMWIRE_BUILD_TESTS=OFF \
    -DSIMWIRE_SHARED=ON -DCMAKE_INSTALL_PREFIX="$out/prefix-shared" || return 1
  run_logged "$out/logs/shared-build" cmake --build "$out/shared" -j "$jobs" || return 1
  run_logged "$out/logs/shared-install" cmake --install "$out/shared" || return 1

  local werror=(-DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror"
    -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror")
  run_logged "$out/logs/examples-cpp" cmake -S "$repo/examples/cpp" -B "$out/examples-cpp" \
    "${generator[@]}" "${toolchain[@]}" "${werror[@]}" -DCMAKE_PREFIX_PATH="$out/prefix-shared" \
    -DCMAKE_FIND_ROOT_PATH="$out/prefix-shared" -Dsimwire_DIR="$out/prefix-shared/lib/cmake/simwire" || return 1
  run_logged "$out/logs/examples-cpp-build" cmake --build "$out/examples-cpp" -j "$jobs" || return 1
  run_logged "$out/logs/examples-c" cmake -S "$repo/examples/c" -B "$out/examples-c" \
    "${generator[@]}" "${toolchain[@]}" "${werror[@]}" -DCMAKE_PREFIX_PATH="$out/prefix-static" \
    -DCMAKE_FIND_ROOT_PATH="$out/prefix-static" -Dsimwire_DIR="$out/prefix-static/lib/cmake/simwire" || return 1
  run_logged "$out/logs/examples-c-build" cmake --build "$out/examples-c" -j "$jobs" || return 1

  # What was built: the test programs ctest knows, the libraries, the examples.
  local tests=() name
  while IFS= read -r name; do
    tests+=("$name")
  done < <(ctest --test-dir "$out/static" -N -LE compile_check | sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/_corpus$//' | sort -u)
  local programs=()
  for name in "${tests[@]}"; do
    programs+=("$(find "$out/static" -type f -name "$name" -perm -u+x | head -n 1)")
  done
  local libraries=("$out/prefix-static/lib/libsimwire.a")
  libraries+=($(find "$out/prefix-shared/lib" -maxdepth 1 -type f \( -name 'libsimwire*.dylib' -o -name 'libsimwire.so*' \)))
  local examples=($(find "$out/examples-cpp" "$out/examples-c" -maxdepth 1 -type f -perm -u+x))
  local missing=0
  for name in "${programs[@]}" "${libraries[@]}" "${examples[@]}"; do
    [[ -n $name && -f $name ]] || missing=1
  done
  if [[ $missing == 1 || ${#programs[@]} == 0 || ${#libraries[@]} -lt 2 || ${#examples[@]} -lt 7 ]]; then
    echo "cross-tests: $target: an expected output is missing"
    return 1
  fi
  check_outputs "$target" "${programs[@]}" "${libraries[@]}" "${examples[@]}" || return 1
  echo "cross-tests: $target: $(file -b "${examples[0]}" | cut -d, -f1-2)"
  echo "cross-tests: $target: libraries: $(for f in "${libraries[@]}"; do basename "$f"; done | tr '\n' ' ')"
  echo "cross-tests: $target: ${#programs[@]} test programs: $(for f in "${programs[@]}"; do basename "$f"; done | tr '\n' ' ')"
  echo "cross-tests: $target: ${#examples[@]} examples: $(for f in "${examples[@]}"; do basename "$f"; done | tr '\n' ' ')"
}

if [[ ! -f $gtest_source/CMakeLists.txt && $warm_only == 0 ]]; then
  echo "cross-tests: no GoogleTest source in $gtest_source (Debian's libgtest-dev; scripts/setup-tests.sh installs it)"
  exit 1
fi

status=0
for target in "${targets[@]}"; do
  started=$SECONDS
  write_wrappers "$target"
  if [[ $warm_only == 1 ]]; then
    if warm "$target"; then
      echo "cross-tests: $target: Zig's cache is warm ($((SECONDS - started)) s)"
    else
      echo "cross-tests: $target: Zig could not build for it"
      status=1
    fi
    continue
  fi
  echo "=== cross build: $target"
  if build_target "$target"; then
    echo "cross-tests: $target: passed ($((SECONDS - started)) s)"
  else
    echo "cross-tests: $target: FAILED (logs in build/cross/$target/logs)"
    status=1
  fi
done
exit $status
