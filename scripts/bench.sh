#!/usr/bin/env bash
# Builds an optimised tree and prints the benchmark figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j 2 --target client_bench
./build/bench/client_bench

# Soak and scale through the Python module: open/close cycles and many
# concurrent connections (bench/soak.py prints its own figures).
[ -x build/venv/bin/python ] || python3 -m venv build/venv
build/venv/bin/pip install -q . && build/venv/bin/python bench/soak.py
