"""``simwire view``'s stream under load: the server streaming 20 datums at
60 Hz to 10 WebSocket clients, next to the same with one client. For each:
the server's CPU seconds per second of simulated time, and the latency from
the stand-in's send to a client's receive (median and 99th percentile).
Figures only: nothing here passes or fails.

The stand-in and the view run as their own processes, as a user runs them;
one datum's value is the stand-in's clock when it made the frame, which the
clients subtract from their own on arrival.

    view_bench.py [--smoke]    --smoke: a second of measuring per figure
"""

import asyncio
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Dict, List, NamedTuple, Optional

import aiohttp

SMOKE = "--smoke" in sys.argv
MEASURE = 1.0 if SMOKE else 10.0
WARM_UP = 0.5 if SMOKE else 2.0
FRAME_RATE = 60
DATUMS = 20
CLIENT_COUNTS = (1, 10)

SCENARIO = """
import time

SCENARIO = {
    "name": "View benchmark",
    "datums": dict(
        [("SEND TIME", {"function": lambda t: time.time()})]
        + [("VALUE %%d" %% n, {"expression": "sin(t + %%d)" %% n}) for n in range(%d)]
    ),
}
""" % (DATUMS - 2)


class Figures(NamedTuple):
    clients: int
    cpu_per_second: float  # server CPU seconds per simulated second
    median_ms: float
    p99_ms: float
    rate: float  # values messages a second, per client
    pace: float  # simulated seconds per real second: did the stand-in keep up?


def cpu_seconds(pid: int) -> float:
    """User and system CPU of a process so far (Linux)."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(arguments: List[str]) -> "subprocess.Popen[str]":
    return subprocess.Popen(
        [sys.executable, "-m"] + arguments,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )


def stop(process: "subprocess.Popen[str]") -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(10)


async def client(url: str, until: float, latencies: List[float], times: List[float]) -> int:
    """Reads the stream until ``until`` (a time.monotonic()); values messages taken."""
    taken = 0
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(url, max_msg_size=0) as ws:
            while True:
                left = until - time.monotonic()
                if left <= 0:
                    return taken
                try:
                    message = await asyncio.wait_for(ws.receive(), left)
                except asyncio.TimeoutError:
                    return taken
                if message.type != aiohttp.WSMsgType.TEXT:
                    return taken
                data: Dict[str, Any] = json.loads(message.data)
                if data["type"] != "values":
                    continue
                arrived = time.time()
                values = data["values"]
                sent = values.get("send_time")
                if sent is not None:
                    latencies.append(arrived - sent)
                clock = values.get("simulation_time")
                if clock is not None:
                    times.append(clock)
                taken += 1


async def measure(url: str, pid: int, count: int) -> Figures:
    warm: List[float] = []
    warm_until = time.monotonic() + WARM_UP
    end = warm_until + MEASURE
    latencies: List[List[float]] = [[] for _ in range(count)]
    clocks: List[List[float]] = [[] for _ in range(count)]
    tasks = [asyncio.ensure_future(client(url, warm_until, warm, [])) for _ in range(count)]
    await asyncio.gather(*tasks)
    cpu_before = cpu_seconds(pid)
    taken = await asyncio.gather(*(client(url, end, latencies[n], clocks[n]) for n in range(count)))
    cpu = cpu_seconds(pid) - cpu_before
    simulated = (clocks[0][-1] - clocks[0][0]) if len(clocks[0]) > 1 else MEASURE
    every = sorted(value for per_client in latencies for value in per_client)
    p99 = every[min(len(every) - 1, int(len(every) * 0.99))] if every else float("nan")
    return Figures(
        count,
        cpu / max(simulated, 1e-9),
        (statistics.median(every) if every else float("nan")) * 1000,
        p99 * 1000,
        sum(taken) / count / MEASURE,
        simulated / MEASURE,
    )


def main() -> None:
    folder = tempfile.mkdtemp(prefix="simwire-view-bench-")
    os.chmod(folder, 0o700)
    os.environ["SIMWIRE_PIPE_DIR"] = os.path.join(folder, "pipes")
    os.environ["SIMWIRE_REGISTRY"] = os.path.join(folder, "registry.ini")
    scenario = os.path.join(folder, "view_bench_scenario.py")
    with open(scenario, "w") as file:
        file.write(SCENARIO)
    standin = start(
        [
            "simwire.standin",
            "--scenario",
            scenario,
            "--frame-rate",
            str(FRAME_RATE),
            "--no-commands",
            "--no-tcp4",
            "--no-tcp6",
        ]
    )
    view: Optional[subprocess.Popen[str]] = None
    try:
        assert standin.stdout is not None
        standin.stdout.readline()  # where it listens: it is up
        datums = ["SEND TIME", "SIMULATION TIME,seconds"] + [
            "VALUE %d" % n for n in range(DATUMS - 2)
        ]
        view = start(
            ["simwire", "view", "--no-browser", "--port", "0", "--event", "Second"] + datums
        )
        assert view.stdout is not None
        found = re.search(r"(http://\S+)", view.stdout.readline())
        if found is None:
            raise SystemExit("view bench: simwire view printed no URL")
        url = found.group(1).replace("http://", "ws://") + "stream"
        figures = [asyncio.run(measure(url, view.pid, count)) for count in CLIENT_COUNTS]
    finally:
        if view is not None:
            stop(view)
        stop(standin)
        shutil.rmtree(folder, ignore_errors=True)
    print(
        "view stream: %d datums at %d Hz, %.0f s measured per line%s"
        % (DATUMS, FRAME_RATE, MEASURE, " (smoke run: figures are rough)" if SMOKE else "")
    )
    for line in figures:
        print(
            "  %2d client%s: server CPU %.3f s per simulated s; latency median %.2f ms, "
            "p99 %.2f ms; %.1f values messages/s per client; simulation at %.2fx real time"
            % (
                line.clients,
                " " if line.clients == 1 else "s",
                line.cpu_per_second,
                line.median_ms,
                line.p99_ms,
                line.rate,
                line.pace,
            )
        )
    one, many = figures[0], figures[-1]
    print(
        "  %d clients / 1 client: CPU x%.2f, median latency x%.2f, p99 latency x%.2f"
        % (
            many.clients,
            many.cpu_per_second / max(one.cpu_per_second, 1e-9),
            many.median_ms / max(one.median_ms, 1e-9),
            many.p99_ms / max(one.p99_ms, 1e-9),
        )
    )


if __name__ == "__main__":
    main()
