"""Discovery for home-automation hubs: the config messages as a hub reads
them, field by field; ids that are stable and safe for topics whatever the
datum names; removal on request."""

import json
import re
import time

import pytest

from simwire.bridge.discovery import Announced, Discovery, hub_unit, safe_id

from support.bridge import WAIT, Output, Subscriber

SAFE = re.compile(r"^[A-Za-z0-9_-]+$")

HOSTILE = ["altitude", "a/b", "a+b", "a#b", "a b", "a_b", "+", "#", "/", " ", "Zürich", "x" * 300]


def test_ids_are_safe_distinct_and_stable():
    ids = [safe_id(name) for name in HOSTILE]
    assert all(SAFE.match(i) for i in ids), ids
    assert len(set(ids)) == len(ids), ids
    assert ids == [safe_id(name) for name in HOSTILE]
    assert safe_id("altitude") == "altitude"  # a safe name is kept as it is


def make(item, heartbeat=60.0):
    discovery = Discovery(
        "homeassistant",
        topic_prefix="simwire/simwire-stand-in",
        status_topic="simwire/simwire-stand-in/status",
        heartbeat=heartbeat,
        device_name="simwire bridge simwire/simwire-stand-in",
    )
    topic, payload = discovery.message(item)
    return topic, json.loads(payload)


#: (what is announced, its component, fields the config must have as given,
#: fields it must not have).
KINDS = [
    (
        Announced("altitude", "ALTITUDE", "p/data/altitude", "feet", True),
        "sensor",
        {"unit_of_measurement": "ft", "state_class": "measurement", "expire_after": 121},
        ["payload_on"],
    ),
    (
        Announced("speed", "SPEED", "p/data/speed", "furlongs per fortnight", True),
        "sensor",
        {"unit_of_measurement": "furlongs per fortnight"},
        [],
    ),
    (
        Announced("on_ground", "ON GROUND", "p/data/on_ground", "bool", True),
        "binary_sensor",
        {"payload_on": "1", "payload_off": "0", "expire_after": 121},
        ["unit_of_measurement"],
    ),
    (
        Announced("title", "TITLE", "p/data/title", None, False),
        "sensor",
        {},
        ["unit_of_measurement", "state_class"],
    ),
    (
        Announced("event_Takeoff", "Takeoff", "p/events/Takeoff", None, False, True),
        "event",
        {"event_types": ["fired"]},
        ["expire_after", "unit_of_measurement"],
    ),
]


@pytest.mark.parametrize("item, component, has, lacks", KINDS)
def test_config_messages(item, component, has, lacks):
    topic, config = make(item)
    node = "simwire_simwire-stand-in_" + safe_id("simwire/simwire-stand-in")[-8:]
    assert topic == "homeassistant/%s/%s/%s/config" % (component, node, safe_id(item.key))
    assert config["name"] == item.name
    assert config["state_topic"] == item.topic
    assert config["unique_id"] == "simwire_%s_%s" % (node, safe_id(item.key))
    assert config["availability_topic"] == "simwire/simwire-stand-in/status"
    assert (config["payload_available"], config["payload_not_available"]) == ("online", "offline")
    assert config["device"]["identifiers"] == ["simwire_" + node]
    for key, value in has.items():
        assert config[key] == value, key
    for key in lacks:
        assert key not in config, key


def test_units_map_to_the_hubs_spelling():
    assert [hub_unit(u) for u in ("feet", "Knots", "feet  per minute", "degrees", None)] == [
        "ft",
        "kn",
        "ft/min",
        "°",
        None,
    ]


@pytest.mark.broker
def test_discovery_on_a_broker(broker, start_simulator, bridges):
    """Announced, the same after a restart, with ids safe whatever the datum
    names, and gone on --discovery-remove."""
    start_simulator(frame_rate=30)
    datums = ["ALTITUDE,feet", "ON GROUND,bool,INT32", "TITLE,,STRING64", "A/B+#C D"]
    base = [broker.url, "--prefix", "hub/sim 1", "--event", "Takeoff"] + datums

    def run_once(extra):
        watcher = Subscriber(broker.port, "homeassistant/#")
        output = Output(bridges(*base + extra + ["--seconds", "1.5"]))
        assert output.finish() == 0, output.lines()
        watcher.wait_for("homeassistant/event/" + safe_id("hub/sim 1") + "/event_Takeoff/config")
        watcher.close()
        return {t: p for t, p, _ in watcher.messages}

    first = run_once(["--discovery"])
    assert len(first) == 5, sorted(first)
    for topic, payload in first.items():
        levels = topic.split("/")
        assert len(levels) == 5 and levels[0] == "homeassistant" and levels[4] == "config"
        assert all(SAFE.match(level) for level in levels[1:4]), topic
        config = json.loads(payload)
        assert config["state_topic"].startswith("hub/sim 1/")
        assert config["availability_topic"] == "hub/sim 1/status"
    by_name = {json.loads(p)["name"]: (t, json.loads(p)) for t, p in first.items()}
    assert by_name["ALTITUDE"][1]["unit_of_measurement"] == "ft"
    assert by_name["ON GROUND"][0].startswith("homeassistant/binary_sensor/")
    assert "unit_of_measurement" not in by_name["TITLE"][1]
    assert by_name["A/B+#C D"][1]["state_topic"] == "hub/sim 1/data/a_b_c_d"
    assert by_name["Takeoff"][0].startswith("homeassistant/event/")

    # The retained configs a hub that comes later reads: the same after a restart.
    assert run_once(["--discovery"]) == first
    retained = Subscriber(broker.port, "homeassistant/#")
    retained.wait_for(next(iter(first)))
    retained.close()

    output = Output(bridges(*base + ["--discovery-remove", "--seconds", "5"]))
    assert output.finish() == 0, output.lines()
    assert any("removed 5 discovery messages" in line for line in output.lines())
    # Gone: a new subscriber gets no retained config.
    after = Subscriber(broker.port, "homeassistant/#")
    status = Subscriber(broker.port, "hub/sim 1/status")
    status.wait_for("hub/sim 1/status", "offline", timeout=WAIT)
    assert after.messages == []
    after.close()
    status.close()


@pytest.mark.broker
def test_removal_without_a_prefix_waits_for_the_simulators_name(broker, start_simulator, bridges):
    """The prefix, and so the ids, come from the simulator's name: removal
    asks the simulator for it, and publishes nothing else meanwhile."""
    start_simulator(frame_rate=30)
    output = Output(bridges(broker.url, "ALTITUDE,feet", "--discovery", "--seconds", "1.5"))
    assert output.finish() == 0, output.lines()
    topic = "homeassistant/sensor/%s/altitude/config" % safe_id("simwire/simwire-stand-in")
    announced = Subscriber(broker.port, "homeassistant/#")
    announced.wait_for(topic)
    announced.close()
    values = Subscriber(broker.port, "simwire/+/data/#")
    values.wait_for("simwire/simwire-stand-in/data/altitude")  # the retained one
    output = Output(bridges(broker.url, "ALTITUDE,feet", "--discovery-remove", "--seconds", "5"))
    assert output.finish() == 0, output.lines()
    assert any("removed 1 discovery messages" in line for line in output.lines())
    assert len(values.messages) == 1  # no value went out while removing
    values.close()
    after = Subscriber(broker.port, "homeassistant/#")
    time.sleep(0.5)
    assert after.messages == [], (topic, after.messages)
    after.close()
