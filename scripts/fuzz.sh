#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, the library instrumented under
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for the given
# number of seconds, then prints one line per target: executions, coverage
# (cov: edges, ft: features) and the result.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]    (default 60 s; targets:
#                                                         framing receive_blocks message config pipe_path capi)
#
# Each target starts from its committed seeds (tests/fuzz/corpus/NAME) plus
# what earlier runs found (build/fuzz/corpus/NAME). An input that crashes a
# target is kept in build/fuzz/findings/; the script then exits 1. Installs
# clang through apt when run as root; otherwise, without clang, it prints a
# SKIPPED line and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
shift || true
targets=("$@")
if [[ ${#targets[@]} == 0 ]]; then
  targets=(framing receive_blocks message config pipe_path capi)
fi

# clang with its runtime libraries (libFuzzer, the sanitizers); the runtime
# package carries clang's major version.
have_clang() {
  command -v clang++ >/dev/null &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
      clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1
}
if ! have_clang; then
  if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    packages=(clang)
    version=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -1)
    if [[ -n $version ]]; then
      packages+=("libclang-rt-$version-dev")
    fi
    echo "fuzz: installing ${packages[*]}"
    timeout 900 apt-get update -qq || true
    timeout 1800 apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null || true
  fi
  if ! have_clang; then
    echo "fuzz: SKIPPED: the fuzz targets need clang with its libFuzzer and sanitizer runtimes"
    echo "fuzz: on Debian: apt-get install clang libclang-rt-<version>-dev"
    exit 0
  fi
fi

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "${SIMWIRE_JOBS:-2}" --target $(printf '%s_fuzz ' "${targets[@]}")

# The configuration target rewrites a file for every input: a memory-backed
# folder keeps that off the disk.
if [[ -d /dev/shm && -w /dev/shm ]]; then
  export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

mkdir -p build/fuzz/findings build/fuzz/logs
status=0
summary=()
total=0
for name in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$name
  log=build/fuzz/logs/$name.log
  mkdir -p "$corpus"
  echo "=== fuzz: $name for ${seconds}s"
  result=ok
  # -timeout: one input that takes this long is a finding (a hang);
  # -rss_limit_mb: so is one that grows memory past this.
  if ! "build/fuzz/tests/fuzz/${name}_fuzz" "$corpus" "tests/fuzz/corpus/$name" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/findings/$name-" >"$log" 2>&1; then
    result="FINDING (see $log and build/fuzz/findings/)"
    status=1
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  executions=${executions:-0}
  total=$((total + executions))
  summary+=("$(printf '%-10s %6ss %12s executions %8s/s  %-20s %s' "$name" "$seconds" \
    "$executions" "$((executions / (seconds > 0 ? seconds : 1)))" "${coverage:-cov: ? ft: ?}" "$result")")
  if [[ $result != ok ]]; then
    grep -E 'ERROR|runtime error|invariant|SUMMARY|Test unit written' "$log" | head -8 || true
  fi
done

echo "=== fuzz summary"
printf '%s\n' "${summary[@]}"
echo "total: $total executions"
exit $status
