#!/usr/bin/env bash
# Tests the C++ library as a program's author meets it, in build/sdk-tests:
#  1. builds and installs it into temporary prefixes: GCC static and shared,
#     Clang shared (with libc++ when this machine can link with it, else
#     libstdc++), and takes it in from the source tree with FetchContent under
#     Clang static, GoogleTest out of reach;
#  2. compiles each installed public header alone, with only the prefix on the
#     include path (-Wall -Wextra -Werror -std=c++17; simwire.h also as C99
#     with -pedantic), and checks that the shared library exports the public
#     names only;
#  3. builds examples/cpp and examples/c as out-of-tree projects with
#     find_package(simwire) (the C one a C-only project), and the C example
#     with pkg-config (shared, and static with and without --static), then runs them against the Python stand-in over
#     the pipe and over TCP, and the ctypes test (tests/python/sdk);
#  4. cross-builds the library (a DLL with its import library) and the
#     examples with MinGW-w64 and runs one under Wine against the Linux
#     stand-in over TCP on 127.0.0.1, its port published in the Wine registry.
#
#   bash scripts/sdk-tests.sh
#
# The stand-in runs from the newest environment that the Python suite made
# (scripts/python-tests.sh: build/venv-3.*, build/venv-portable-3.*), which
# has simwire installed; without one, from
# build/venv-sdk, made here from this tree; SIMWIRE_SDK_PYTHON names another
# interpreter that has simwire and pytest. The Windows part is skipped with a
# SKIPPED line when MinGW-w64 or Wine is missing (scripts/windows-tests.sh
# installs them).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$repo/build/sdk-tests
jobs=${SIMWIRE_JOBS:-2}
started=$(date +%s)
status=0

generator=(-G Ninja)
command -v ninja >/dev/null || generator=(-G "Unix Makefiles")

mkdir -p "$work"
log=$work/log
rm -rf "$log"
mkdir -p "$log"

pass() { echo "sdk-tests: $*: passed"; }
failed() {
  echo "sdk-tests: $*: FAILED"
  status=1
}

# run_logged NAME COMMAND...: runs a step with its output in build/sdk-tests/log/NAME,
# shown only when it fails.
run_logged() {
  local name=$1
  shift
  if "$@" >"$log/$name" 2>&1; then
    return 0
  fi
  echo "--- $name"
  tail -n 60 "$log/$name"
  return 1
}

# --------------------------------------------------------------------------
# The Python that runs the stand-in.

# (sed reads all of the list: a reader that stops early could fail the pipe.)
python=$(cd "$repo" && source scripts/find-python.sh && test_venvs | sed -n 1p)
[[ -z $python ]] || python=$repo/$python
if [[ -n ${SIMWIRE_SDK_PYTHON:-} ]]; then
  python=$SIMWIRE_SDK_PYTHON
elif [[ -n $python && -x $python/bin/python ]] && "$python/bin/python" -c 'import simwire.standin, pytest' 2>/dev/null; then
  python=$python/bin/python
else
  python=$repo/build/venv-sdk/bin/python
  if ! "$python" -c 'import simwire.standin, pytest' 2>/dev/null; then
    echo "sdk-tests: building build/venv-sdk for the stand-in"
    python3 -m venv "$repo/build/venv-sdk"
    "$python" -m pip install -q "$repo[test]"
  fi
fi
echo "sdk-tests: the stand-in runs on $python"

# --------------------------------------------------------------------------
# 1. The library, built and installed.

libcxx=()
if command -v clang++ >/dev/null &&
   echo 'int main() {}' | clang++ -stdlib=libc++ -x c++ - -o "$work/libcxx-probe" >/dev/null 2>&1; then
  libcxx=(-DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++
          -DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++)
  echo "sdk-tests: Clang builds with libc++"
else
  echo "sdk-tests: Clang builds with libstdc++ (libc++ does not link here)"
fi
have_clang=0
command -v clang++ >/dev/null && command -v clang >/dev/null && have_clang=1

# The variants: NAME C-COMPILER C++-COMPILER SHARED. Each is built without
# optimisation: these builds test the packaging, not the code's speed.
variants=("gcc-shared gcc g++ ON" "gcc-static gcc g++ OFF")
if [[ $have_clang == 1 ]]; then
  variants+=("clang-shared clang clang++ ON")
else
  echo "sdk-tests: no Clang here; the Clang builds are SKIPPED"
fi

compiler_flags() { # VARIANT: the extra CMake arguments of its compiler
  case $1 in
    clang-*) echo "${libcxx[@]}" ;;
  esac
}

for variant in "${variants[@]}"; do
  read -r name cc cxx shared <<<"$variant"
  rm -rf "$work/$name"
  # shellcheck disable=SC2046
  if run_logged "$name-library" cmake -S "$repo" -B "$work/$name/library" "${generator[@]}" \
       -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" $(compiler_flags "$name") \
       -DSIMWIRE_BUILD_TESTS=OFF -DSIMWIRE_SHARED="$shared" \
       -DCMAKE_INSTALL_PREFIX="$work/$name/prefix" &&
     run_logged "$name-library-build" cmake --build "$work/$name/library" -j "$jobs" &&
     run_logged "$name-install" cmake --install "$work/$name/library"; then
    pass "$name: library built and installed"
  else
    failed "$name: library"
  fi
done

# What the install holds: the public headers and nothing of src/, the CMake
# package, the pkg-config file, and the library of the right kind.
check_install() { # NAME SHARED
  local prefix=$work/$1/prefix problems=()
  local headers
  headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
  [[ $headers == "./simwire/export.h ./simwire/simwire.h ./simwire/simwire.hpp ./simwire/version.h " ]] ||
    problems+=("headers: $headers")
  for file in lib/cmake/simwire/simwireConfig.cmake lib/cmake/simwire/simwireConfigVersion.cmake \
              lib/pkgconfig/simwire.pc; do
    [[ -f $prefix/$file ]] || problems+=("no $file")
  done
  if [[ $2 == ON ]]; then
    [[ -L $prefix/lib/libsimwire.so && -f $prefix/lib/libsimwire.so.$(version_major_minor) ]] ||
      problems+=("no libsimwire.so with its versioned name")
    local soname
    soname=$(objdump -p "$prefix/lib/libsimwire.so" | awk '/SONAME/ {print $2}')
    [[ $soname == libsimwire.so.$(version_major_minor) ]] || problems+=("SONAME $soname")
  else
    [[ -f $prefix/lib/libsimwire.a ]] || problems+=("no libsimwire.a")
    # The static library is all a program links: no layer library beside it.
    [[ -z $(ls "$prefix"/lib/libsimwire_* 2>/dev/null) ]] || problems+=("layer libraries installed")
  fi
  if [[ ${#problems[@]} == 0 ]]; then
    pass "$1: install layout"
  else
    failed "$1: install layout: ${problems[*]}"
  fi
}

version_major_minor() {
  sed -n 's/^version = "\([0-9]*\)\.\([0-9]*\)\..*"$/\1.\2/p' "$repo/pyproject.toml" | head -n 1
}

for variant in "${variants[@]}"; do
  read -r name cc cxx shared <<<"$variant"
  check_install "$name" "$shared"
done

# --------------------------------------------------------------------------
# 2. Each public header alone, and the exported names.

check_headers() { # PREFIX C-COMPILER C++-COMPILER LABEL
  local prefix=$1 cc=$2 cxx=$3 label=$4 dir=$work/header-check/$4 ok=1
  mkdir -p "$dir"
  for header in "$prefix"/include/simwire/*; do
    local base
    base=$(basename "$header")
    printf '#include <simwire/%s>\n' "$base" >"$dir/$base.cpp"
    if ! "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" \
           "$dir/$base.cpp" >"$dir/$base.log" 2>&1; then
      cat "$dir/$base.log"
      ok=0
    fi
  done
  # The C interface is plain C99.
  printf '#include <simwire/simwire.h>\nint main(void) { return SIMWIRE_OK; }\n' >"$dir/simwire_c99.c"
  if ! "$cc" -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" \
         "$dir/simwire_c99.c" >"$dir/simwire_c99.log" 2>&1; then
    cat "$dir/simwire_c99.log"
    ok=0
  fi
  if [[ $ok == 1 ]]; then pass "$label: each public header alone"; else failed "$label: public headers"; fi
}

check_headers "$work/gcc-shared/prefix" gcc g++ gcc
[[ $have_clang == 1 ]] && check_headers "$work/gcc-shared/prefix" clang clang++ clang

# Every name the shared library exports is the public API's: the C functions
# (simwire_...) and simwire::... (with their type information); weak
# instances of standard templates that the API uses come along by the rules
# of C++. A layer's function here would mean its visibility leaked.
check_exports() { # LIBRARY LABEL
  local leaked
  leaked=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TDBR]$/ {print $3}' |
           grep -Ev '^(simwire_|_ZN7simwire|_ZNK7simwire|_ZT[VIS]N7simwire|_ZTIN7simwire|_ZThn[0-9]+_N7simwire|_ZNSt.*simwire|_init$|_fini$|_edata$|_end$|__bss_start$)' || true)
  if [[ -z $leaked ]]; then
    pass "$2: exported names"
  else
    failed "$2: names exported beyond the public API: $(echo "$leaked" | head -n 10 | tr '\n' ' ')"
  fi
}
for name in gcc-shared clang-shared; do
  [[ -f $work/$name/prefix/lib/libsimwire.so ]] && check_exports "$work/$name/prefix/lib/libsimwire.so" "$name"
done

# --------------------------------------------------------------------------
# 3. The examples, out of tree.

# build_examples NAME C-COMPILER C++-COMPILER PREFIX: examples/cpp and
# examples/c with find_package(simwire) from PREFIX, into build/sdk-tests/NAME/.
build_examples() {
  local name=$1 cc=$2 cxx=$3 prefix=$4 ok=1
  for kind in cpp c; do
    # shellcheck disable=SC2046
    run_logged "$name-examples-$kind" cmake -S "$repo/examples/$kind" -B "$work/$name/$kind" \
      "${generator[@]}" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      $(compiler_flags "$name") -DCMAKE_PREFIX_PATH="$prefix" &&
    run_logged "$name-examples-$kind-build" cmake --build "$work/$name/$kind" -j "$jobs" || ok=0
  done
  if [[ $ok == 1 ]]; then pass "$name: examples built"; else failed "$name: examples"; fi
}

for variant in "${variants[@]}"; do
  read -r name cc cxx shared <<<"$variant"
  [[ -d $work/$name/prefix ]] && build_examples "$name" "$cc" "$cxx" "$work/$name/prefix"
done

# Clang static: the source tree taken in with FetchContent by a program's own
# project, with GoogleTest out of reach.
if [[ $have_clang == 1 ]]; then
  name=clang-fetch-content
  rm -rf "$work/$name"
  # shellcheck disable=SC2046
  if run_logged "$name" cmake -S "$repo/tests/sdk/fetch_content" -B "$work/$name" "${generator[@]}" \
       -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(compiler_flags clang) \
       -DSIMWIRE_SOURCE_DIR="$repo" -DSIMWIRE_SHARED=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON &&
     run_logged "$name-build" cmake --build "$work/$name" -j "$jobs"; then
    pass "$name: static library and examples built"
  else
    failed "$name"
  fi
fi

# The C example with pkg-config and make, no CMake: against the shared
# install, and the static one as documented (no --static) and with --static.
pkg_config_build() { # NAME PREFIX PKG-CONFIG-FLAGS
  mkdir -p "$work/$1"
  run_logged "$1" env PKG_CONFIG_PATH="$2/lib/pkgconfig" PKG_CONFIG_FLAGS="$3" \
    make -C "$work/$1" -f "$repo/examples/c/Makefile" VPATH="$repo/examples/c" CC=gcc \
    CFLAGS="-O0 -Wall -Wextra -Werror"
}
if pkg_config_build pkg-config-shared "$work/gcc-shared/prefix" "" &&
   pkg_config_build pkg-config-static "$work/gcc-static/prefix" "" &&
   pkg_config_build pkg-config-static-flag "$work/gcc-static/prefix" --static; then
  pass "pkg-config: the C example built, shared and static"
  # The static program carries the library: nothing of it is loaded at run time.
  if ldd "$work/pkg-config-static/print_altitude" | grep libsimwire >/dev/null; then
    failed "pkg-config: the static program loads libsimwire"
  fi
else
  failed "pkg-config builds"
fi

# --------------------------------------------------------------------------
# The stand-ins: one on a pipe of its own, one on TCP 127.0.0.1 only
# (published in a registry file of its own), one on a pipe that drops each
# connection after 60 messages (for the reconnect example).

standins=()
stop_standins() {
  for pid in "${standins[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${standins[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  standins=()
}
wineserver_started=0
cleanup() {
  stop_standins
  if [[ $wineserver_started == 1 ]]; then
    timeout 60 wineserver -k >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# start_standin NAME ARGS...: a stand-in whose pipe folder is
# build/sdk-tests/NAME-pipe and registry file build/sdk-tests/NAME.ini.
start_standin() {
  local name=$1
  shift
  rm -rf "$work/$name-pipe" "$work/$name.ini"
  mkdir -p "$work/$name-pipe"
  chmod 700 "$work/$name-pipe"
  SIMWIRE_PIPE_DIR=$work/$name-pipe SIMWIRE_REGISTRY=$work/$name.ini \
    "$python" -m simwire.standin --no-commands --no-tcp6 "$@" \
    </dev/null >"$log/standin-$name" 2>&1 &
  standins+=($!)
}

start_standin pipe --no-tcp4 --no-publish
start_standin tcp --no-pipe
start_standin drops --no-tcp4 --no-publish --fault drop --fault-after 60

# Ready when the pipe socket exists, or the TCP port is published.
port=""
for _ in $(seq 1 150); do
  port=$(sed -n 's/^[^=]*_IPv4=\([0-9]*\)$/\1/p' "$work/tcp.ini" 2>/dev/null || true)
  if [[ -n $port && -S $work/pipe-pipe/Simulator/SimWire && -S $work/drops-pipe/Simulator/SimWire ]]; then
    break
  fi
  sleep 0.1
done
if [[ -z $port ]]; then
  failed "the stand-ins did not start within 15 s"
  cat "$log"/standin-*
  exit 1
fi

# One run: LABEL TRANSPORT EXPECTED-TEXT PROGRAM ARGS...; the program must end
# within 60 s with status 0 and print EXPECTED-TEXT.
run_example() {
  local label=$1 transport=$2 expected=$3
  shift 3
  local environment=()
  case $transport in
    pipe) environment=(SIMWIRE_PIPE_DIR="$work/pipe-pipe" SIMWIRE_REGISTRY="$work/pipe.ini") ;;
    tcp) environment=(SIMWIRE_PIPE_DIR="$work/tcp-pipe" SIMWIRE_REGISTRY="$work/tcp.ini") ;;
    drops) environment=(SIMWIRE_PIPE_DIR="$work/drops-pipe" SIMWIRE_REGISTRY="$work/drops.ini") ;;
  esac
  local output
  if output=$(env "${environment[@]}" timeout 60 "$@" 2>&1) && grep -q "$expected" <<<"$output"; then
    echo "ok $label over $transport"
  else
    echo "FAILED $label over $transport: $output" | head -n 20
  fi
}
export -f run_example
export work

runs=$work/runs
: >"$runs"
for variant in "${variants[@]}" "clang-fetch-content - - OFF"; do
  read -r name _ _ _ <<<"$variant"
  cpp=$work/$name/cpp
  [[ -x $cpp/print_data_set ]] || continue
  for transport in pipe tcp; do
    echo "$name/print_data_set|$transport|altitude|$cpp/print_data_set 3" >>"$runs"
    echo "$name/print_altitude|$transport|altitude|$work/$name/c/print_altitude 3" >>"$runs"
  done
  echo "$name/altitude|pipe|altitude|$cpp/altitude" >>"$runs"
  echo "$name/as_struct|pipe|SW-001|$cpp/as_struct" >>"$runs"
  echo "$name/events|pipe|refused|$cpp/events" >>"$runs"
  echo "$name/no_exceptions|tcp|heading|$cpp/no_exceptions" >>"$runs"
  echo "$name/reconnect|drops|reconnected|$cpp/reconnect 1" >>"$runs"
done
for kind in shared static; do
  program=$work/pkg-config-$kind/print_altitude
  [[ -x $program ]] || continue
  # The shared program finds the library the way a user's would: on the path.
  echo "pkg-config-$kind/print_altitude|pipe|altitude|env LD_LIBRARY_PATH=$work/gcc-shared/prefix/lib $program 3" >>"$runs"
done

results=$work/results
# Four at a time: the stand-ins serve many clients at once.
tr '\n' '\0' <"$runs" | xargs -0 -P 4 -I{} bash -c '
  IFS="|" read -r label transport expected command <<<"{}"
  # shellcheck disable=SC2086
  run_example "$label" "$transport" "$expected" $command' >"$results" 2>&1 || true
sort "$results"
total=$(wc -l <"$runs")
passed=$(grep -c '^ok ' "$results" || true)
if [[ $passed == "$total" && $total -gt 0 ]]; then
  pass "examples against the stand-in: $passed runs"
else
  failed "examples against the stand-in: $passed of $total runs"
fi

# The C interface through ctypes, as another language's binding loads it.
if [[ -f $work/gcc-shared/prefix/lib/libsimwire.so ]]; then
  if (cd "$repo/build" && SIMWIRE_C_LIBRARY=$work/gcc-shared/prefix/lib/libsimwire.so \
        timeout 600 "$python" -m pytest -q -p no:cacheprovider "$repo/tests/python/sdk"); then
    pass "the C interface through ctypes"
  else
    failed "the C interface through ctypes"
  fi
fi

# --------------------------------------------------------------------------
# 4. Windows: MinGW-w64 and Wine.

mingw=x86_64-w64-mingw32-g++-posix
if ! command -v "$mingw" >/dev/null || ! command -v wine >/dev/null; then
  echo "sdk-tests: Windows: SKIPPED: needs MinGW-w64 ($mingw) and Wine (scripts/windows-tests.sh installs them)"
else
  toolchain=$repo/cmake/toolchain-mingw-w64.cmake
  windows=$work/windows
  rm -rf "$windows"
  if run_logged windows-library cmake -S "$repo" -B "$windows/library" "${generator[@]}" \
       -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DSIMWIRE_BUILD_TESTS=OFF -DSIMWIRE_SHARED=ON \
       -DCMAKE_INSTALL_PREFIX="$windows/prefix" &&
     run_logged windows-library-build cmake --build "$windows/library" -j "$jobs" &&
     run_logged windows-install cmake --install "$windows/library" &&
     [[ -f $windows/prefix/bin/libsimwire.dll && -f $windows/prefix/lib/libsimwire.dll.a ]] &&
     run_logged windows-examples cmake -S "$repo/examples/cpp" -B "$windows/cpp" "${generator[@]}" \
       -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dsimwire_DIR="$windows/prefix/lib/cmake/simwire" &&
     run_logged windows-examples-build cmake --build "$windows/cpp" -j "$jobs" --target print_data_set &&
     run_logged windows-c-example cmake -S "$repo/examples/c" -B "$windows/c" "${generator[@]}" \
       -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dsimwire_DIR="$windows/prefix/lib/cmake/simwire" &&
     run_logged windows-c-example-build cmake --build "$windows/c" -j "$jobs"; then
    pass "Windows: DLL, import library and examples cross-built"
    # The DLL beside the programs, where Windows looks first.
    cp "$windows/prefix/bin/libsimwire.dll" "$windows/cpp/"
    cp "$windows/prefix/bin/libsimwire.dll" "$windows/c/"

    # The Wine prefix of the Windows suite when it has one, else one of ours,
    # kept between runs (making one takes a while).
    export WINEPREFIX=$repo/build/windows/wineprefix
    [[ -f $WINEPREFIX/system.reg ]] || export WINEPREFIX=$work/wineprefix
    export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    if [[ ! -f $WINEPREFIX/system.reg ]]; then
      echo "sdk-tests: initialising a Wine prefix"
      mkdir -p "$WINEPREFIX"
      timeout 600 wineboot -i >/dev/null 2>&1 || true
    fi
    wineserver_started=1
    # The stand-in's published port, under the key and value names it used
    # (the build's own), copied from its registry file into Wine's registry.
    key=$(sed -n 's/^\[\(.*\)\]$/\1/p' "$work/tcp.ini" | head -n 1)
    value=$(sed -n 's/^\([^=]*_IPv4\)=.*$/\1/p' "$work/tcp.ini" | head -n 1)
    timeout 120 wine reg add "HKCU\\$key" /v "$value" /t REG_SZ /d "$port" /f >/dev/null 2>&1 || true
    output=$(cd "$windows/cpp" && timeout 120 wine ./print_data_set.exe 2 2>&1) || true
    if grep -q "altitude" <<<"$output"; then
      pass "Windows: print_data_set.exe under Wine read values from the stand-in over TCP"
      grep "altitude" <<<"$output" | head -n 1
    else
      failed "Windows: print_data_set.exe under Wine: $output"
    fi
    output=$(cd "$windows/c" && timeout 120 wine ./print_altitude.exe 2 2>&1) || true
    if grep -q "altitude" <<<"$output"; then
      pass "Windows: print_altitude.exe (C) under Wine"
    else
      failed "Windows: print_altitude.exe under Wine: $output"
    fi
    # The port goes again: the Windows suite's tests own that registry key.
    timeout 120 wine reg delete "HKCU\\$key" /v "$value" /f >/dev/null 2>&1 || true
  else
    failed "Windows cross build"
  fi
fi

stop_standins
echo "sdk-tests: $(( $(date +%s) - started )) s"
if [[ $status == 0 ]]; then
  echo "sdk-tests: ALL PASSED"
else
  echo "sdk-tests: SOME FAILED"
fi
exit $status
