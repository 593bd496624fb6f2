"""Either side goes away and comes back while the bridge runs: the broker
(its retained messages lost with it) gets the latest values again and the
events that waited, at most the queue's size of them, with the rest counted
and logged; the simulator's absence shows on the status topic and its values
resume when it is back."""

import re
import time

import pytest

from support.bridge import Output, Subscriber

pytestmark = pytest.mark.broker


def test_the_broker_stops_and_starts_again(broker, start_simulator, bridges):
    start_simulator(frame_rate=30)
    output = Output(
        bridges(
            broker.url,
            "--prefix",
            "out",
            "ALTITUDE,feet",
            "--event",
            "Frame",
            "--event-queue",
            "10",
        )
    )
    watcher = Subscriber(broker.port, "out/#")
    assert watcher.wait_for("out/status", "online")
    assert watcher.wait_for("out/data/altitude")
    watcher.close()

    broker.stop()
    output.wait_for("lost the broker")
    time.sleep(1.5)  # Frame events at 30 a second overflow a queue of 10
    output.wait_for("the oldest are dropped")
    broker.start()

    back = output.wait_for("the broker is back")
    found = re.search(
        r"sent (\d+) retained values, (\d+) samples and (\d+) events that waited; "
        r"(\d+) events were dropped \(the queue holds 10\)",
        back,
    )
    assert found, back
    retained, samples, events, dropped = map(int, found.groups())
    assert retained == 2  # the status and the one datum: no more, however long the outage
    assert samples == 1 and events == 10 and dropped > 0

    # The broker came back empty (no persistence): what a new subscriber
    # finds, the bridge published again. Once values flow live, the bridge's
    # republished ones, sent before them, are in place.
    live = Subscriber(broker.port, "out/#")
    assert live.wait_for("out/data/altitude")
    assert live.wait_for("out/events/Frame")
    later = Subscriber(broker.port, "out/#")
    assert later.wait_for("out/status") == ("online", True)
    assert later.wait_for("out/data/altitude")[1] is True


def test_the_simulator_stops_and_starts_again(broker, start_simulator, bridges):
    simulator = start_simulator(frame_rate=30)
    bridges(broker.url, "--prefix", "sim", "SIMULATION TIME,seconds")
    watcher = Subscriber(broker.port, "sim/#")
    assert watcher.wait_for("sim/status", "online")
    assert watcher.wait_for("sim/data/simulation_time")

    simulator.close()
    assert watcher.wait_for("sim/status", "offline")
    seen = len(watcher.on("sim/status"))

    start_simulator(frame_rate=30, start_time=1000.0)
    assert watcher.wait_for("sim/status", "online", after=seen)
    # Values resume, from the new simulator.
    assert watcher.wait_for("sim/data/simulation_time", lambda text: float(text) >= 1000.0)
