"""How many messages each datum gets against a live simulator and broker:
the defaults (on change, at most 10 a second, a heartbeat), ``--rate``,
``--deadband``, ``--heartbeat``, ``--every-frame``, and the precision that
rounds before the change check."""

import pytest

from support.bridge import Output, Subscriber

pytestmark = pytest.mark.broker

SECONDS = 3.0
FRAMES = 30

#: Values the test can reckon with: a climb of 100 a second, a constant, and
#: a value whose noise is below its first decimal.
SCENARIO = {
    "name": "Counts",
    "datums": {
        "RAMP": {"expression": "100 * t"},
        "STEADY": 5,
        "NOISY": {"expression": "5.0004 + 0.0003 * sin(40 * t)"},
    },
}

S, F = SECONDS, FRAMES

#: (options and datums, the field counted, fewest and most publishes in the
#: run, fewest and most JSON samples). The bridges run side by side, on
#: topics of their own, from one stand-in.
CASES = [
    # The defaults: on change, at most 10 a second; every sample as JSON.
    (["RAMP"], "ramp", 10 * S * 0.6, 10 * S + 2, F * S * 0.6, F * S + 3),
    (["STEADY"], "steady", 1, 1, F * S * 0.6, F * S + 3),
    # A heartbeat of a second: the unchanged value again each second.
    (["STEADY", "--heartbeat", "1"], "steady", S - 1, S + 1, F * S * 0.6, F * S + 3),
    # A rate that is given limits the JSON samples too.
    (["RAMP", "--rate", "4"], "ramp", 4 * S * 0.6, 4 * S + 2, 4 * S * 0.6, 4 * S + 2),
    # A change of more than 50 is due every half second.
    (["RAMP", "--deadband", "50"], "ramp", 2 * S * 0.6, 2 * S + 2, F * S * 0.6, F * S + 3),
    (["RAMP", "--every-frame"], "ramp", F * S * 0.6, F * S + 3, F * S * 0.6, F * S + 3),
    # Noise below the precision is no change: one publish, rounded.
    (["NOISY", "--precision", "1"], "noisy", 1, 1, F * S * 0.6, F * S + 3),
    (["NOISY,,,2"], "noisy", 1, 1, F * S * 0.6, F * S + 3),
]


def test_publish_counts(broker, start_simulator, bridges):
    start_simulator(frame_rate=FRAMES, scenario=SCENARIO)
    watcher = Subscriber(broker.port, "counts/#")
    runs = []
    for number, case in enumerate(CASES):
        prefix = "counts/%d" % number
        arguments = [broker.url, "--prefix", prefix, "--seconds", str(SECONDS)] + case[0]
        runs.append((prefix, Output(bridges(*arguments))))
    for (prefix, output), case in zip(runs, CASES):
        options, field, fewest, most, fewest_json, most_json = case
        assert output.finish() == 0, output.lines()
        # The offline status is the bridge's last message, after every value.
        watcher.wait_for(prefix + "/status", "offline")
        texts = [payload for payload, _ in watcher.on("%s/data/%s" % (prefix, field))]
        assert fewest <= len(texts) <= most, (options, texts)
        samples = len(watcher.on(prefix + "/data"))
        assert fewest_json <= samples <= most_json, (options, samples)
        values = [float(text) for text in texts]
        if "--deadband" in options:
            assert all(b - a > 50 for a, b in zip(values, values[1:])), values
        if field == "noisy":
            assert texts == ["5"], texts  # rounded, in its shortest form
        if field == "steady":
            assert set(texts) == {"5"}, texts
