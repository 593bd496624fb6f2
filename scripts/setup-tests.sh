#!/usr/bin/env bash
# Makes sure that what the test suites need is there, beyond what the build
# needs (scripts/setup-build.sh): GoogleTest, CMake and Ninja for the C++
# suites, clang-format and clang-tidy for the lint, Mosquitto (the broker, its
# clients and mosquitto_passwd) and openssl for the bridge's tests, Chromium
# and its driver for the browser tests of `simwire view`, Clang with libc++,
# pkg-config and make for the C++ library's install tests. The Windows
# suite's cross compiler and Wine are installed by scripts/windows-tests.sh
# itself. As root on Debian it installs what is
# missing through apt; otherwise it says what to install and fails.
#
#   bash scripts/setup-tests.sh [--cross]
#
# --cross (the test command passes it) also installs Zig's compiler and has it
# build its libc++ for each target of scripts/cross-tests.sh, once: Zig keeps
# them in its global cache, and the cross builds then only compile our code.
set -euo pipefail
cd "$(dirname "$0")/.."
cross=0
if [ "${1:-}" = "--cross" ]; then
  cross=1
fi

bash scripts/setup-build.sh

need=()
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v clang-format >/dev/null || need+=(clang-format)
# Debian puts the broker in /usr/sbin, which a user's PATH may lack.
{ command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ]; } || need+=(mosquitto)
command -v mosquitto_sub >/dev/null || need+=(mosquitto-clients)
command -v openssl >/dev/null || need+=(openssl)
command -v chromium >/dev/null || need+=(chromium)
command -v chromedriver >/dev/null || need+=(chromium-driver)
# The C++ library's tests (scripts/sdk-tests.sh): examples built with Clang
# and libc++ too, and with pkg-config and make.
command -v clang++ >/dev/null || need+=(clang)
if ! echo 'int main() {}' | clang++ -stdlib=libc++ -x c++ - -o /dev/null >/dev/null 2>&1; then
  need+=(libc++-dev libc++abi-dev)
fi
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v make >/dev/null || need+=(make)
command -v clang-tidy >/dev/null || need+=(clang-tidy)
# The cross builds check what they made with file(1).
command -v file >/dev/null || need+=(file)

bash scripts/apt-install.sh \
  "the tests need GoogleTest, CMake, Ninja, clang-format, clang-tidy, Mosquitto, openssl, Chromium, chromedriver, Clang with libc++, pkg-config, make and file." \
  "${need[@]}"

if [ $cross = 1 ]; then
  bash scripts/cross-tests.sh --warm
fi
