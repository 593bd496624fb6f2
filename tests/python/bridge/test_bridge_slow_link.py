"""The bridge on a broker link slower than its values: it keeps the broker
(no disconnect, as a keep-alive ping never waits behind minutes of values),
its memory stays flat, and the retained values stay current.

The suite runs it short with a short keep-alive, so that a ping stuck behind
a backlog shows within the run; ``scripts/slow-link.sh`` runs it for three
minutes. SIMWIRE_SLOW_LINK_SECONDS, SIMWIRE_SLOW_LINK_BYTES (a second) and
SIMWIRE_SLOW_LINK_KEEPALIVE set the run."""

import os
import time

import pytest

from support.bridge import Output, Subscriber
from support.slowlink import SlowLink

pytestmark = pytest.mark.broker

SECONDS = float(os.environ.get("SIMWIRE_SLOW_LINK_SECONDS", "24"))
RATE = int(os.environ.get("SIMWIRE_SLOW_LINK_BYTES", "10240"))
KEEPALIVE = os.environ.get("SIMWIRE_SLOW_LINK_KEEPALIVE", "5")

#: How far behind the wall clock a retained value may be.
CURRENT_WITHIN = 4.0

#: What the bridge's memory may grow by over the second half of the run.
MEMORY_GROWTH = 3 * 1024 * 1024


def wall_clock_scenario():
    return {
        "name": "Slow link",
        "datums": dict(
            [("WALL CLOCK", {"function": lambda t: time.time()})]
            + [("LOAD %d" % n, {"expression": "1000 * t + %d" % n}) for n in range(40)]
        ),
    }


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as file:
        for line in file:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


#: The two ways a user runs it: the defaults, and every value of every frame
#: (about 2,500 messages a second here, 100 KB/s for a link of 10).
MODES = [("defaults", []), ("every-frame", ["--every-frame"])]


def test_a_slow_link_keeps_the_broker_and_current_values(broker, start_simulator, bridges):
    start_simulator(frame_rate=60, scenario=wall_clock_scenario())
    watcher = Subscriber(broker.port, "slow/+/status")
    runs = []
    for name, options in MODES:
        link = SlowLink(broker.port, RATE)
        datums = ["WALL CLOCK"] + ["LOAD %d" % n for n in range(40)]
        arguments = ["mqtt://127.0.0.1:%d" % link.port, "--prefix", "slow/" + name]
        arguments += ["--keepalive", KEEPALIVE, "--seconds", str(SECONDS)] + datums + options
        runs.append((name, link, Output(bridges(*arguments))))
    try:
        clocks = Subscriber(broker.port, "slow/+/data/wall_clock")
        for name, _, _ in runs:
            watcher.wait_for("slow/%s/status" % name, "online")
        started = time.monotonic()
        memory = {}
        lags = {name: [] for name, _, _ in runs}
        while time.monotonic() - started < SECONDS - 2:
            time.sleep(1.0)
            now = time.time()
            for name, _, output in runs:
                value = clocks.last("slow/%s/data/wall_clock" % name)
                lags[name].append(now - float(value))
                if time.monotonic() - started >= SECONDS / 2:
                    memory.setdefault(name, []).append(resident_bytes(output.process.pid))
        for name, link, output in runs:
            assert output.finish() == 0, output.lines()
            lines = output.lines()
            assert not [line for line in lines if "lost the broker" in line], (name, lines)
            assert link.connections == 1, (name, lines)
            # The link was the bottleneck: values gave way, and the bridge said so.
            assert any("carries less than the values come" in line for line in lines), lines
            late = [lag for lag in lags[name][2:] if lag > CURRENT_WITHIN]
            assert not late, (name, lags[name])
            growth = max(memory[name]) - memory[name][0]
            assert growth < MEMORY_GROWTH, (name, memory[name])
            statuses = [payload for payload, _ in watcher.on("slow/%s/status" % name)]
            assert statuses[-2:] == ["online", "offline"], (name, statuses)
            assert statuses.count("offline") == 1 + (statuses[0] == "offline"), statuses
        clocks.close()
    finally:
        watcher.close()
        for _, link, _ in runs:
            link.close()
