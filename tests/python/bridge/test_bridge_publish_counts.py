"""``--rate`` and ``--changed`` keep the publishes of a datum within their
bounds against a live simulator and broker."""

import pytest

from support.bridge import Output, Subscriber

pytestmark = pytest.mark.broker

SECONDS = 2.0

#: Values the test can reckon with: a climb of 100 a second, and a constant.
SCENARIO = {
    "name": "Counts",
    "datums": {"RAMP": {"expression": "100 * t"}, "STEADY": 5},
}

#: (options, the datum, fewest and most publishes in the run). The three
#: bridges run side by side, on topics of their own, from one stand-in.
CASES = [
    # At most 4 a second (and the first at once); far fewer than the 30 frames.
    (["--rate", "4"], "ramp", 4 * SECONDS * 0.6, 4 * SECONDS + 2),
    (["--changed"], "steady", 1, 1),
    # A change of more than 50 is due every half second.
    (["--changed", "--deadband", "50"], "ramp", 2 * SECONDS * 0.6, 2 * SECONDS + 2),
]


def test_publish_counts(broker, start_simulator, bridges):
    start_simulator(frame_rate=30, scenario=SCENARIO)
    watcher = Subscriber(broker.port, "counts/#")
    runs = []
    for number, (options, field, _, _) in enumerate(CASES):
        prefix = "counts/%d" % number
        arguments = [broker.url, "--prefix", prefix, field.upper(), "--seconds", str(SECONDS)]
        runs.append((prefix, Output(bridges(*arguments + options))))
    for (prefix, output), (options, field, fewest, most) in zip(runs, CASES):
        assert output.finish() == 0, output.lines()
        # The offline status is the bridge's last message, after every value.
        watcher.wait_for(prefix + "/status", "offline")
        values = [float(payload) for payload, _ in watcher.on("%s/data/%s" % (prefix, field))]
        assert fewest <= len(values) <= most, (options, values)
        if "--deadband" in options:
            assert all(b - a > 50 for a, b in zip(values, values[1:])), values
        # The data set's JSON samples follow the same rule: here it has the one datum.
        assert len(values) - 1 <= len(watcher.on(prefix + "/data")) <= len(values) + 1
