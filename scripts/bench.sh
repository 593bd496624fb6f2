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
cmake --build build/release -j "${SIMWIRE_JOBS:-2}" --target client_bench client_bench_portable \
  sdk_bench >/dev/null
venv="$root/build/venv-bench"
if [ ${#smoke[@]} -gt 0 ]; then
  # The smoke run only keeps the benchmarks working: the newest environment of
  # the Python suite serves, where there is one, instead of an optimised build.
  for candidate in $(source scripts/find-python.sh && test_venvs); do
    if "$candidate/bin/python" -c 'import simwire, aiohttp, paho.mqtt' 2>/dev/null; then
      venv=$root/$candidate
      break
    fi
  done
fi
if [ "$venv" = "$root/build/venv-bench" ]; then
  [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
  "$venv/bin/python" -m pip install -q -C cmake.build-type=Release -C build-dir="$root/build/bench-module" "$root[bridge,view,parquet]"
fi
echo "(the Python benchmarks run on $venv)"
./build/release/client_bench "${smoke[@]}"
./build/release/sdk_bench "${smoke[@]}"

# The receive path over the portable POSIX backend (poll, a self-pipe) beside
# the Linux one (epoll, eventfd): the two programs take turns, twice, and each
# line keeps its better run, so that both see the same state of the machine.
echo "== C++ receive path: the portable POSIX backend beside the Linux one"
turns=()
for turn in 1 2; do
  turns+=("$(./build/release/client_bench --receive-only "${smoke[@]}" | sed -n 's/^/linux /p')")
  turns+=("$(./build/release/client_bench_portable --receive-only "${smoke[@]}" |
             sed -n 's/^/portable /p')")
done
printf '%s\n' "${turns[@]}" | awk '
  $2 == "receive" {
    key = $3 " " $5; rate = $7
    if ($1 == "linux" && rate > linux[key]) linux[key] = rate
    if ($1 == "portable" && rate > portable[key]) portable[key] = rate
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
  }
  END {
    for (i = 1; i <= n; i++) {
      key = order[i]
      printf "receive %s %-4s  linux backend %10.0f msg/s | portable backend %10.0f msg/s | ratio %.3f (target >= 0.7)\n",
             substr(key, 1, index(key, " ") - 1), substr(key, index(key, " ") + 1),
             linux[key], portable[key], (linux[key] > 0 ? portable[key] / linux[key] : 0)
    }
  }'
(cd "$root/build" && "$venv/bin/python" "$root/bench/python_bench.py" "${smoke[@]}")
# The asyncio client beside the synchronous one: latency, CPU per message,
# threads while waiting, interrupt and close reaching a waiting receive.
(cd "$root/build" && "$venv/bin/python" "$root/bench/aio_bench.py" "${smoke[@]}")
# The MQTT bridge against a real Mosquitto (installed by scripts/setup-tests.sh).
(cd "$root/build" && "$venv/bin/python" "$root/bench/bridge_bench.py" "${smoke[@]}")

# Soak and scale through the Python module: open/close cycles and many
# concurrent connections (bench/soak.py prints its own figures).
(cd "$root/build" && "$venv/bin/python" "$root/bench/soak.py" "${soak_counts[@]}")

# simwire view's stream: 20 datums at 60 Hz to 10 WebSocket clients next to
# one client (server CPU per simulated second, send-to-receive latency).
(cd "$root/build" && "$venv/bin/python" "$root/bench/view_bench.py" "${smoke[@]}")

# Replaying a recording at its recorded times, and the report of an hour's
# recording (seconds and size).
(cd "$root/build" && "$venv/bin/python" "$root/bench/replay_bench.py" "${smoke[@]}")
