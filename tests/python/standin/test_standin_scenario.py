"""Scenarios: the values a stand-in serves come from JSON files, Python
modules or mappings, and a bad scenario is refused with a reason."""

import json
import math
import struct

import pytest

from simwire import DATATYPE, PERIOD
from simwire.standin import ScenarioError, load_scenario
from simwire.standin.expressions import ExpressionError, compile_expression

from support.standin_client import open_sim, take

JSON_SCENARIO = {
    "name": "from a file",
    "datums": {
        "TITLE": "File Plane",
        "ALTITUDE": {"unit": "feet", "series": [[0, 1000], [10, 2000]]},
        "SAW": {"series": [[0, 0], [2, 10]], "repeat": True},
        "WAVE": {"unit": "degrees", "expression": "90 + 10 * sin(pi * t / 2)"},
        "FLAG": True,
    },
}

PYTHON_SCENARIO = """
import math

def climb(t):
    return 500.0 + 100.0 * t

SCENARIO = {
    "name": "from a module",
    "datums": {
        "ALTITUDE": {"unit": "meters", "function": climb},
        "STATE": lambda t: "climbing" if t > 0 else "waiting",
        "ROOT": math.sqrt,
    },
}
"""


def served(start_simulator, scenario, definition, layout, start_time):
    """Values of one ONCE request at ``start_time`` (a still clock)."""
    start_simulator(scenario=scenario, run_clock=False, start_time=start_time)
    sim, _ = open_sim()
    for name, unit, datatype in definition:
        sim.add_to_data_definition(1, name, unit, datatype)
    sim.request_data_on_sim_object(1, 1, 0, PERIOD.ONCE, 0, 0, 0, 0)
    (message,) = take(sim, 1)
    return struct.unpack(layout, message.as_simobject_data().get_bytes(struct.calcsize(layout)))


def test_json_scenario_serves_constants_series_and_expressions(start_simulator, tmp_path):
    path = tmp_path / "flight.json"
    path.write_text(json.dumps(JSON_SCENARIO))
    values = served(
        start_simulator,
        str(path),
        [
            ("TITLE", "", DATATYPE.STRING32),
            ("ALTITUDE", "feet", DATATYPE.FLOAT64),
            ("ALTITUDE", "meters", DATATYPE.FLOAT64),
            ("SAW", "", DATATYPE.FLOAT64),
            ("WAVE", "radians", DATATYPE.FLOAT64),
            ("FLAG", "", DATATYPE.INT32),
            ("SIMULATION TIME", "minutes", DATATYPE.FLOAT64),
        ],
        "<32s4did",
        5.0,
    )
    title, feet, meters, saw, wave, flag, minutes = values
    assert title.rstrip(b"\0") == b"File Plane"
    assert feet == pytest.approx(1500.0) and meters == pytest.approx(457.2)
    assert saw == pytest.approx(5.0)  # t = 5 is 1 s into the third repeat
    assert wave == pytest.approx(math.radians(100.0))
    assert flag == 1
    assert minutes == pytest.approx(5.0 / 60)


def test_python_scenario_serves_functions_of_time(start_simulator, tmp_path):
    path = tmp_path / "climb.py"
    path.write_text(PYTHON_SCENARIO)
    feet, state, root = served(
        start_simulator,
        str(path),
        [
            ("ALTITUDE", "feet", DATATYPE.FLOAT64),
            ("STATE", "", DATATYPE.STRING32),
            ("ROOT", "", DATATYPE.FLOAT32),
        ],
        "<d32sf",
        4.0,
    )
    assert feet == pytest.approx(900.0 / 0.3048)
    assert state.rstrip(b"\0") == b"climbing"
    assert root == pytest.approx(2.0)


def test_a_datum_that_fails_later_is_reported_once_and_reads_as_zero(start_simulator):
    warnings = []
    scenario = {"datums": {"FRAGILE": lambda t: 1.0 / (1.0 - t)}}  # fails at t = 1
    simulator = start_simulator(
        scenario=scenario, run_clock=False, frame_rate=2, warn=warnings.append
    )
    sim, _ = open_sim()
    sim.add_to_data_definition(1, "FRAGILE", "", DATATYPE.FLOAT64)
    sim.request_data_on_sim_object(1, 1, 0, PERIOD.ONCE, 0, 0, 0, 0)
    assert take(sim, 1)[0].as_simobject_data().get_bytes(8) == struct.pack("<d", 1.0)
    sim.request_data_on_sim_object(2, 1, 0, PERIOD.SIM_FRAME, 0, 0, 0, 0)
    take(sim, 1)
    simulator.advance(4)
    later = [struct.unpack("<d", m.as_simobject_data().get_bytes(8))[0] for m in take(sim, 4)]
    assert later == [2.0, 0.0, -2.0, -1.0]
    assert len(warnings) == 1 and "FRAGILE failed at t=1.000: ZeroDivisionError" in warnings[0]


@pytest.mark.parametrize(
    "mapping, reason",
    [
        ({}, "no datums and no objects"),
        ({"datums": {"A": 1}, "extra": 1}, "unknown entries extra"),
        ({"datums": {"A": [1, 2]}}, "a value is a number"),
        ({"datums": {"A": float("nan")}}, "not a finite number"),
        ({"datums": {"A": 1, "a": 2}}, "given twice"),
        ({"datums": {"A": {"value": 1, "series": [[0, 1]]}}}, "exactly one of"),
        ({"datums": {"A": {"value": 1, "unit": "furlongs"}}}, "unknown unit 'furlongs'"),
        ({"datums": {"A": {"series": [[1, 0], [0, 1]]}}}, "times must increase"),
        ({"datums": {"A": {"series": [[0, 1], [1, "x"]]}}}, "numbers or text, not both"),
        ({"datums": {"A": {"series": [[0, 1]], "repeat": True}}}, "two points or more"),
        (
            {"datums": {"A": {"series": [[0, "a"], [1, "b"]], "interpolate": "linear"}}},
            "text: step only",
        ),
        ({"datums": {"A": {"expression": "__import__('os').getcwd()"}}}, "not allowed"),
        ({"datums": {"A": {"expression": "open('x')"}}}, "unknown function 'open'"),
        ({"datums": {"A": {"expression": "t +"}}}, "is not an expression"),
        ({"datums": {"A": {"function": lambda t: 1 / 0}}}, "fails at t=0: ZeroDivisionError"),
        ({"datums": {"A": {"function": lambda t: [t]}}}, "not a number or text"),
        ({"objects": [{"id": 0, "datums": {"A": 1}}]}, 'needs an "id"'),
        ({"objects": [{"id": 2, "datums": {}}, {"id": 2, "datums": {}}]}, "defined twice"),
        ({"datums": {"A": 1}, "user": 5}, "user names object 5"),
        ({"datums": {"A": 1}, "events": {"Frame": {"every": 1}}}, "Frame is a built-in event"),
        ({"datums": {"A": 1}, "events": {"E": {"every": 0}}}, "above 0"),
        ({"datums": {"A": 1}, "events": {"E": {"when": "B"}}}, "has no datum 'B'"),
        ({"datums": {"A": 1}, "events": {"E": {"when": "A", "object": 9}}}, "object 9 does not"),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_bad_scenario_is_refused_with_its_reason(mapping, reason):
    with pytest.raises(ScenarioError, match=reason.replace("(", r"\(").replace("'", "'")):
        load_scenario(mapping)


@pytest.mark.parametrize(
    "name, content, reason",
    [
        ("broken.json", '{"datums": ', "is not valid JSON"),
        ("list.json", "[1, 2]", "a scenario is a mapping"),
        ("raises.py", "raise RuntimeError('boom')", "fails to load: RuntimeError: boom"),
        ("empty.py", "X = 1", "defines neither SCENARIO nor scenario()"),
        ("missing.json", None, "cannot read"),
        ("missing.py", None, "no scenario file"),
    ],
)
def test_bad_scenario_file_is_refused_with_its_reason(tmp_path, name, content, reason):
    path = tmp_path / name
    if content is not None:
        path.write_text(content)
    with pytest.raises(ScenarioError, match=reason.replace("(", r"\(").replace(")", r"\)")):
        load_scenario(str(path))


def test_a_python_scenario_may_build_its_mapping_in_a_function(tmp_path):
    path = tmp_path / "built.py"
    path.write_text("def scenario():\n    return {'datums': {'A': 1}}\n")
    assert load_scenario(str(path)).datum("a").name == "A"


@pytest.mark.parametrize(
    "source, t, value",
    [
        ("1 + 2 * t", 3.0, 7.0),
        ("-t ** 2", 3.0, -9.0),
        ("t // 2 + t % 2", 5.0, 3.0),
        ("max(1, t) + min(1, t) + abs(-t)", 0.5, 2.0),
        ("100 if t > 1 else -100", 2.0, 100.0),
        ("0 < t <= 1", 1.0, 1),
        ("round(hypot(3, 4))", 0.0, 5),
        ("atan2(1, 1) * 4 - pi", 0.0, 0.0),
    ],
)
def test_expressions_compute_with_t(source, t, value):
    assert compile_expression(source)(t) == pytest.approx(value)


@pytest.mark.parametrize(
    "source", ["t.real", "[t]", "'text'", "lambda: 1", "x + 1", "sin(t, key=1)", "True + t"]
)
def test_expressions_refuse_anything_but_arithmetic(source):
    with pytest.raises(ExpressionError):
        compile_expression(source)


def test_an_integer_tower_overflows_instead_of_running_forever():
    with pytest.raises(OverflowError):
        compile_expression("9 ** 9 ** 9")(0.0)
