#!/usr/bin/env bash
# Makes sure that what the test suites need is there, beyond what the build
# needs (scripts/setup-build.sh): GoogleTest, CMake and Ninja for the C++
# suites. The Windows suite's cross compiler and Wine are installed by
# scripts/windows-tests.sh itself. As root on Debian it installs what is
# missing through apt; otherwise it says what to install and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-build.sh

need=()
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "setup: installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  exit 0
fi
echo "setup: the tests need these Debian packages: ${need[*]}" \
     "(sudo apt-get install ${need[*]})" >&2
exit 1
