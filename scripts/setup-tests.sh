#!/usr/bin/env bash
# Makes sure that what the test suites need is there, beyond what the build
# needs (scripts/setup-build.sh): GoogleTest, CMake and Ninja for the C++
# suites, clang-format and clang-tidy for the lint. The Windows suite's cross compiler and Wine are installed by
# scripts/windows-tests.sh itself. As root on Debian it installs what is
# missing through apt; otherwise it says what to install and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-build.sh

need=()
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v clang-format >/dev/null || need+=(clang-format)
command -v clang-tidy >/dev/null || need+=(clang-tidy)

bash scripts/apt-install.sh "the tests need GoogleTest, CMake, Ninja, clang-format and clang-tidy." \
  "${need[@]}"
