"""The topic layout and what each message carries."""

import json
import math

import pytest

from simwire.bridge import Topics, default_prefix, event_text, sample_json, value_text
from simwire.bridge.payload import rounded, rounded_all
from simwire.bridge.topics import check_level


def test_topic_layout():
    topics = Topics("home/sim/")
    assert topics.prefix == "home/sim"
    assert topics.status == "home/sim/status"
    assert topics.data == "home/sim/data"
    assert topics.datum("altitude") == "home/sim/data/altitude"
    assert topics.datum("altitude", 2) == "home/sim/data/2/altitude"
    assert topics.event("Takeoff") == "home/sim/events/Takeoff"


@pytest.mark.parametrize(
    "name, prefix",
    [
        ("SimWire stand-in", "simwire/simwire-stand-in"),
        ("Sim/Pro+ #2", "simwire/sim-pro-2"),
        ("v1.2_beta", "simwire/v1.2_beta"),
        ("***", "simwire/simulator"),
    ],
)
def test_default_prefix_from_the_simulators_name(name, prefix):
    assert default_prefix(name) == prefix


@pytest.mark.parametrize("prefix", ["", "/", "a/+/b", "a/#", "a\0b"])
def test_prefixes_refused(prefix):
    with pytest.raises(ValueError):
        Topics(prefix)


@pytest.mark.parametrize("name", ["", "a/b", "a+", "#", "x\0"])
def test_levels_refused(name):
    with pytest.raises(ValueError):
        check_level(name, "the event name")


@pytest.mark.parametrize(
    "value, text",
    [
        (1234.5, b"1234.5"),
        (0.1, b"0.1"),
        (1e-300, b"1e-300"),
        (-0.0, b"-0"),
        (104.0, b"104"),
        (1e22, b"1e+22"),
        (float("inf"), b"inf"),
        (float("-inf"), b"-inf"),
        (float("nan"), b"nan"),
        (42, b"42"),
        (-7, b"-7"),
        ("Upwind", b"Upwind"),
        ("Zürich", "Zürich".encode()),
        (b"caf\xe9", b"caf\\xe9"),
    ],
)
def test_value_text(value, text):
    assert value_text(value) == text
    if isinstance(value, float) and math.isfinite(value):
        assert float(text) == value  # reads back as the same number


@pytest.mark.parametrize(
    "value, places, text",
    [
        (103.60467461900072, 2, b"103.6"),
        (103.999, 2, b"104"),
        (1234.5678, 0, b"1235"),
        (-0.001, 2, b"0"),  # no "-0" on a display
        (0.1 + 0.2, 17, b"0.30000000000000004"),
        (0.1 + 0.2, None, b"0.30000000000000004"),
        (float("inf"), 2, b"inf"),
        (float("nan"), 2, b"nan"),
        (7, 1, b"7"),
        (True, 1, b"True"),
        ("Upwind", 1, b"Upwind"),
    ],
)
def test_rounded_to_the_precision_in_the_shortest_form(value, places, text):
    assert value_text(rounded(value, places)) == text
    # The form the bridge takes for a whole sample rounds the same way.
    assert [value_text(v) for v in rounded_all((value, 1.25), (places, None))] == [text, b"1.25"]


def test_event_text():
    assert event_text(0) == b"0"
    assert event_text(4294967295) == b"4294967295"


def test_sample_json():
    payload = sample_json(
        0.5,
        1,
        ("altitude", "speed", "name", "raw", "gear"),
        (1234.5, float("nan"), "Final", b"\xff", 1),
    )
    record = json.loads(payload.decode("utf-8"))
    assert record == {
        "time": "1970-01-01T00:00:00.500000Z",
        "object_id": 1,
        "values": {"altitude": 1234.5, "speed": None, "name": "Final", "raw": "\\xff", "gear": 1},
    }
