#!/usr/bin/env bash
# Builds optimised (Release) trees and prints the benchmark figures, each next
# to its reference measured in the same run. `--smoke` runs every benchmark
# with small counts (seconds), so that the test command keeps them working.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
smoke=()
soak_counts=()
if [ "${1:-}" = "--smoke" ]; then
  smoke=(--smoke)
  soak_counts=(--cycles 50 --connections 16)
fi
bash scripts/setup-tests.sh
cmake --preset release >/dev/null
cmake --build build/release -j "${SIMWIRE_JOBS:-2}" --target client_bench sdk_bench >/dev/null
venv="$root/build/venv-bench"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q -C cmake.build-type=Release -C build-dir="$root/build/bench-module" "$root[bridge,view]"
./build/release/client_bench "${smoke[@]}"
./build/release/sdk_bench "${smoke[@]}"
(cd "$root/build" && "$venv/bin/python" "$root/bench/python_bench.py" "${smoke[@]}")
# The MQTT bridge against a real Mosquitto (installed by scripts/setup-tests.sh).
(cd "$root/build" && "$venv/bin/python" "$root/bench/bridge_bench.py" "${smoke[@]}")

# Soak and scale through the Python module: open/close cycles and many
# concurrent connections (bench/soak.py prints its own figures).
(cd "$root/build" && "$venv/bin/python" "$root/bench/soak.py" "${soak_counts[@]}")

# simwire view's stream: 20 datums at 60 Hz to 10 WebSocket clients next to
# one client (server CPU per simulated second, send-to-receive latency).
(cd "$root/build" && "$venv/bin/python" "$root/bench/view_bench.py" "${smoke[@]}")
