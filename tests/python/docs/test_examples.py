"""Every example of the documentation works as written.

Each Python example runs as a program of its own against the stand-in, in a
folder of the test's own, and must end with exit code 0; the examples that
need more than that (a pause, an event, a restart of the simulator, Ctrl-C,
a file beside them) say so in HOW_TO_RUN, keyed by their page and the heading
above them. An example that cannot run here carries a ``not run`` mark and
is only type checked (scripts/typecheck.sh). The JSON scenarios load, and the
configuration sections hold only keys that the client reads.
"""

import configparser
import json
import os
import signal
import sys
import time

import pytest

from simwire.standin import Simulator, load_scenario

from support.paths import ROOT
from support.process import Process

sys.path.insert(0, os.path.join(ROOT, "scripts", "docs"))

import examples as docs_examples  # noqa: E402

WAIT = 30.0
PYTHON = docs_examples.examples("python")
RUNNABLE = [example for example in PYTHON if example.not_run is None]
CLIMB = next(e.code for e in docs_examples.examples("json") if e.page == "reference/scenarios.md")


def wait_until(condition, what, timeout=WAIT):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("waited %g s in vain for %s" % (timeout, what))
        time.sleep(0.05)


def interrupted(example):
    """Ctrl-C ends it quietly."""
    example.process.send_signal(signal.SIGINT)
    assert example.finish() == 0, example.lines


def run_tutorial(path, tmp_path):
    with Simulator(warn=None) as simulator:
        program = Process(path)
        assert program.wait_for("connected to") == "connected to SimWire stand-in"
        assert program.wait_for("altitude") == "altitude 1200 ft, heading 090"
        simulator.pause()
        program.wait_for("paused")
        interrupted(program)


def run_to_the_end(path, tmp_path):
    with Simulator(warn=None):
        program = Process(path)
        assert program.finish(timeout=WAIT) == 0, program.lines
    return program.lines


def run_asyncio(path, tmp_path):
    assert run_to_the_end(path, tmp_path) == ["altitude 1200 ft"] * 3


def run_csv_logger(path, tmp_path):
    assert run_to_the_end(path, tmp_path) == ["wrote 5 rows"]
    rows = (tmp_path / "flight.csv").read_text().splitlines()
    assert rows[0] == "time,altitude,speed,leg"
    assert len(rows) == 6 and all(row.count(",") == 3 for row in rows)


def run_leg_watcher(path, tmp_path):
    with Simulator(warn=None) as simulator:
        program = Process(path)
        (session,) = simulator.wait_for_sessions(1)
        wait_until(lambda: len(session.subscriptions) == 2, "both subscriptions")
        simulator.fire_event("Leg", 4)
        assert program.wait_for("now on") == "now on downwind"
        simulator.pause()
        program.wait_for("paused")
        assert program.finish() == 0, program.lines


def run_across_a_restart(path, tmp_path):
    first = Simulator(warn=None).start()
    program = Process(path)
    second = None
    try:
        program.wait_for("altitude 1200 ft")
        first.close()
        second = Simulator(warn=None).start()
        assert program.wait_for("reconnected after", timeout=20).startswith("reconnected after ")
        program.wait_for("altitude 1200 ft")
        interrupted(program)
    finally:
        if program.process.poll() is None:
            program.process.kill()
        first.close()
        if second is not None:
            second.close()


def run_with_pytest(path, tmp_path):
    """A test file: pytest runs it, with the scenario that its marker names."""
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "climb.json").write_text(CLIMB)
    test_file = tmp_path / ("test_" + os.path.basename(path))
    os.rename(path, str(test_file))
    program = Process("-m", "pytest", "-q", "-p", "no:cacheprovider", str(test_file))
    assert program.finish(timeout=60) == 0, program.lines
    assert any(" passed" in line for line in program.lines), program.lines


def run_python_scenario(path, tmp_path):
    assert run_to_the_end(path, tmp_path) == []
    assert load_scenario(path).datum("state").kind == "text"


def run_standin_from_python(path, tmp_path):
    """It starts a stand-in of its own, on the scenario file it names."""
    (tmp_path / "flight.json").write_text(CLIMB)
    program = Process(path)
    assert program.finish(timeout=WAIT) == 0, program.lines


def run_typed_tutorial(path, tmp_path):
    with Simulator(warn=None):
        program = Process(path)
        assert program.wait_for("altitude") == "altitude 1200 ft"
        interrupted(program)


HOW_TO_RUN = {
    ("getting-started/python.md", "Tutorial"): run_tutorial,
    ("getting-started/python.md", "Typed values"): run_typed_tutorial,
    ("how-to/asyncio.md", "Use asyncio"): run_asyncio,
    ("how-to/log-to-file.md", "From Python"): run_csv_logger,
    ("how-to/react-to-events.md", "From Python"): run_leg_watcher,
    ("how-to/reconnect.md", "Reconnect after a simulator restart"): run_across_a_restart,
    ("how-to/test-your-tool.md", "The pytest fixture"): run_with_pytest,
    ("reference/scenarios.md", "Scenarios"): run_python_scenario,
    ("reference/standin.md", "From Python"): run_standin_from_python,
}


@pytest.mark.parametrize("example", RUNNABLE, ids=[e.name for e in RUNNABLE])
def test_the_python_example_runs(example, simwire_locations, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "example.py")
    with open(path, "w", encoding="utf-8") as file:
        file.write(example.code)
    run = HOW_TO_RUN.get((example.page, example.heading), run_to_the_end)
    run(path, tmp_path)


def test_each_special_run_finds_its_example():
    """A heading renamed or an example moved would leave its run unused and
    the example run as a plain program, which may hang until the time-out."""
    found = {(e.page, e.heading) for e in RUNNABLE}
    assert sorted(set(HOW_TO_RUN) - found) == []


def test_the_examples_not_run_say_why():
    for example in PYTHON:
        assert example.not_run is None or len(example.not_run) > 10, example.name


@pytest.mark.parametrize(
    "text, error",
    [
        ("<!-- not run: needs a second machine -->\nplain text\n", "no code block under it"),
        ("```python\nprint(1)\n", "never ends"),
        ('```cpp\n--8<-- "examples/cpp/no_such_example.cpp"\n```\n', "no file of the tree"),
        ('```cpp\n--8<-- "../outside.cpp"\n```\n', "no file of the tree"),
    ],
)
def test_a_malformed_page_is_refused_with_its_line(text, error):
    with pytest.raises(ValueError, match=error):
        docs_examples.examples_of("page.md", text)


def test_a_not_run_mark_belongs_to_the_block_under_it():
    text = (
        "<!-- not run: needs a second machine -->\n```python\nx = 1\n```\n\n```python\ny = 2\n```\n"
    )
    first, second = docs_examples.examples_of("page.md", text)
    assert (first.not_run, first.line, first.code) == ("needs a second machine", 2, "x = 1\n")
    assert (second.not_run, second.line) == (None, 6)


def test_an_included_file_is_taken_whole_in_place_of_its_line():
    text = '```c\n/* before */\n--8<-- "examples/c/print_altitude.c"\n/* after */\n```\n'
    (example,) = docs_examples.examples_of("page.md", text)
    with open(os.path.join(ROOT, "examples", "c", "print_altitude.c"), encoding="utf-8") as file:
        assert example.code == "/* before */\n" + file.read() + "/* after */\n"


def dedented(lines):
    margin = min(len(line) - len(line.lstrip()) for line in lines if line.strip())
    return [line[margin:] for line in lines]


def test_the_readme_cpp_example_is_the_heart_of_a_tested_program():
    """The README cannot include files, so its C++ block is a copy: it must be
    lines of examples/cpp/altitude.cpp in a row, as they stand there (the
    test command builds and runs that file), and it must connect."""
    (block,) = [e for e in docs_examples.examples("cpp") if e.page == "README.md"]
    shown = block.code.rstrip("\n").split("\n")
    with open(os.path.join(ROOT, "examples", "cpp", "altitude.cpp"), encoding="utf-8") as file:
        program = file.read().split("\n")
    runs = [dedented(program[i : i + len(shown)]) for i in range(len(program) - len(shown) + 1)]
    assert dedented(shown) in runs, (
        "README.md's C++ block is not a part of examples/cpp/altitude.cpp"
    )
    assert any("simwire::connect(" in line for line in shown)
    assert "examples/cpp/altitude.cpp" in docs_examples.readme_text()


SCENARIOS = [e for e in docs_examples.examples("json") if e.page == "reference/scenarios.md"]
OTHER_JSON = [e for e in docs_examples.examples("json") if e not in SCENARIOS]


@pytest.mark.parametrize("example", SCENARIOS, ids=[e.name for e in SCENARIOS])
def test_the_json_scenario_loads(example, tmp_path):
    path = tmp_path / "scenario.json"
    path.write_text(example.code)
    scenario = load_scenario(str(path))
    assert scenario.name == json.loads(example.code)["name"]
    assert {"Frame", "Pause", "Paused", "Second", "Unpaused"} <= set(scenario.event_names())


@pytest.mark.parametrize("example", OTHER_JSON, ids=[e.name for e in OTHER_JSON])
def test_the_json_example_is_json(example):
    """A payload or a row shown as JSON is one object a reader can parse."""
    assert isinstance(json.loads(example.code), dict)


def _config_keys():
    from simwire.cli.places import KEYS

    return {key.lower() for key in KEYS}


@pytest.mark.parametrize(
    "example",
    docs_examples.examples("ini"),
    ids=[e.name for e in docs_examples.examples("ini")],
)
def test_the_configuration_section_holds_keys_the_client_reads(example):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read_string(example.code)
    for section in parser.sections():
        assert section == "SimWire" or section.startswith("SimWire."), section
        assert set(parser[section]) <= _config_keys(), example.name
