"""The bridge against a real broker and the stand-in: values on their own
retained topics and as JSON, events, the status with its last will, a clean
end on Ctrl-C and SIGTERM, and the Python API with its own data sets."""

import json
import signal
import threading

import pytest

from simwire import DATATYPE, PERIOD
from simwire.bridge import Bridge, BrokerSettings

from support.bridge import WAIT, Output, Subscriber
from support.waiting import wait_until


def is_float(text):
    try:
        float(text)
        return True
    except ValueError:
        return False


@pytest.mark.broker
def test_values_events_retained_values_and_the_last_will(broker, bridges):
    watcher = Subscriber(broker.port, "test/sim/#")
    process = bridges(
        broker.url,
        "--standin",
        "--prefix",
        "test/sim",
        "ALTITUDE,feet",
        "CIRCUIT LEG NAME,,STRING32",
        "ON GROUND,,INT32",
        "--event",
        "Second",
    )
    assert watcher.wait_for("test/sim/status", "online")
    altitude, retained = watcher.wait_for("test/sim/data/altitude", is_float)
    assert retained is False  # a live message; retained ones reach later subscribers
    assert watcher.wait_for("test/sim/data/circuit_leg_name")[0] in {
        "Runway",
        "Upwind",
        "Crosswind",
        "Downwind",
        "Base",
        "Final",
    }
    assert watcher.wait_for("test/sim/data/on_ground")[0] in {"0", "1"}
    sample = json.loads(watcher.wait_for("test/sim/data")[0])
    assert sample["object_id"] == 1 and sample["time"].endswith("Z")
    assert sorted(sample["values"]) == ["altitude", "circuit_leg_name", "on_ground"]
    assert isinstance(sample["values"]["altitude"], float)
    second, retained = watcher.wait_for("test/sim/events/Second")
    assert second.isdigit() and retained is False

    # A subscriber that connects later gets every datum's latest value and
    # the status at once, and no event.
    late = Subscriber(broker.port, "test/sim/#")
    assert late.wait_for("test/sim/status") == ("online", True)
    for field, check in (("altitude", is_float), ("on_ground", str.isdigit)):
        value, retained = late.wait_for("test/sim/data/" + field)
        assert retained and check(value)
    assert all(not retained for _, retained in late.on("test/sim/events/Second"))
    assert all(not retained for _, retained in late.on("test/sim/data"))

    # Killed outright, the bridge cannot say goodbye: the broker's last will does.
    process.send_signal(signal.SIGKILL)
    process.wait(WAIT)
    count = len(watcher.on("test/sim/status"))
    assert watcher.wait_for("test/sim/status", "offline", after=count - 1)
    assert Subscriber(broker.port, "test/sim/status").wait_for("test/sim/status") == (
        "offline",
        True,
    )


@pytest.mark.broker
@pytest.mark.parametrize("signal_number, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_the_default_topics_and_a_clean_end(broker, bridges, signal_number, code):
    """``simwire bridge mqtt://127.0.0.1:PORT --standin``: the demo's data set
    and events under simwire/ and the simulator's name, until a signal."""
    watcher = Subscriber(broker.port, "simwire/#")
    output = Output(bridges(broker.url, "--standin"))
    prefix = "simwire/simwire-stand-in/"
    assert watcher.wait_for(prefix + "status", "online")
    assert watcher.wait_for(prefix + "data/title")[0]
    for field in ("latitude", "longitude", "altitude", "heading", "vertical_speed"):
        assert watcher.wait_for(prefix + "data/" + field, is_float)
    output.process.send_signal(signal_number)
    assert output.finish() == code
    assert watcher.wait_for(prefix + "status", "offline")
    assert not any("Traceback" in line for line in output.lines())
    late = Subscriber(broker.port, prefix + "status")
    assert late.wait_for(prefix + "status") == ("offline", True)


@pytest.mark.broker
def test_a_program_bridges_its_own_data_sets(broker, start_simulator, caplog):
    start_simulator(frame_rate=30)
    bridge = Bridge(BrokerSettings.from_url(broker.url), prefix="own", qos=1)
    bridge.data_set(altitude=("ALTITUDE", "feet"), object_ids=(0, 2))
    bridge.data_set(
        ("HEADING", "degrees"), ("TITLE", None, DATATYPE.STRING64), period=PERIOD.SECOND
    )
    bridge.subscribe("Frame", "NoSuchEvent")
    watcher = Subscriber(broker.port, "own/#")
    runner = threading.Thread(target=bridge.run, daemon=True)
    runner.start()
    try:
        assert watcher.wait_for("own/status", "online")
        user = float(watcher.wait_for("own/data/altitude")[0])
        other = float(watcher.wait_for("own/data/2/altitude")[0])
        assert user != other  # two aircraft a third of a lap apart
        assert is_float(watcher.wait_for("own/data/heading")[0])
        assert watcher.wait_for("own/data/title")[0]
        assert watcher.wait_for("own/events/Frame")[0].isdigit()
        samples = [json.loads(p) for p, _ in watcher.on("own/data")]
        assert {s["object_id"] for s in samples} >= {1, 2}

        # A refusal is said and the rest goes on.
        def refusals():
            return [r.getMessage() for r in caplog.records if "refused" in r.getMessage()]

        wait_until(refusals, what="the refusal's line")
        assert refusals() == ["the simulator refused subscribe('NoSuchEvent'): NAME_UNRECOGNIZED"]
        stats = bridge.stats
        assert stats.simulator_connected and stats.broker_connected and stats.published > 0
    finally:
        bridge.stop()
        runner.join(WAIT)
    assert not runner.is_alive()
    assert watcher.wait_for("own/status", "offline")
    assert not bridge.stats.broker_connected


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda b: b.data_set(altitude=("ALTITUDE", "feet"), object_ids=(0,)), ValueError),
        (lambda b: b.data_set(("ALTITUDE", "meters")), ValueError),  # the same field again
        (lambda b: b.data_set(x=("ALTITUDE", "feet", "FLOAT64")), TypeError),
        (lambda b: b.data_set(x=("ALTITUDE", "feet"), object_ids=()), ValueError),
        (lambda b: b.data_set(x=("ALTITUDE", "feet"), object_ids=(2**32,)), ValueError),
        (lambda b: b.data_set(x=("ALTITUDE", "feet"), period=PERIOD.NEVER), ValueError),
        (lambda b: b.subscribe("a/b"), ValueError),
    ],
)
def test_api_declarations_refused(call, error):
    bridge = Bridge(BrokerSettings("127.0.0.1"), prefix="p")
    bridge.data_set(altitude=("ALTITUDE", "feet"))
    with pytest.raises(error):
        call(bridge)


@pytest.mark.parametrize(
    "options", [{"qos": 2}, {"event_queue": -1}, {"rate": 0.0}, {"deadband": 1.0}, {"timeout": 0}]
)
def test_api_settings_refused(options):
    with pytest.raises(ValueError):
        Bridge(BrokerSettings("127.0.0.1"), **options)


def test_nothing_to_carry_is_refused():
    with pytest.raises(ValueError, match="nothing to carry"):
        Bridge(BrokerSettings("127.0.0.1")).run()
