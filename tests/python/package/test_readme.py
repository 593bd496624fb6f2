"""The README's examples work as written: the tutorial program against the
stand-in, and the scenarios it shows."""

import json
import os
import re
import signal

from simwire.standin import Simulator, load_scenario

from support.paths import ROOT
from support.process import Process

README = os.path.join(ROOT, "README.md")


def blocks(language, section):
    """The ``language`` code blocks of the README section ``section``."""
    with open(README, encoding="utf-8") as file:
        text = file.read()
    start = text.index("\n## %s\n" % section)
    end = text.find("\n## ", start + 1)
    return re.findall(r"```%s\n(.*?)```" % language, text[start:end], re.S)


def test_the_tutorial_program_runs_until_ctrl_c(simwire_simulator, tmp_path):
    program = blocks("python", "Tutorial")[0]
    path = tmp_path / "altitude.py"
    path.write_text(program)
    tutorial = Process(str(path))
    try:
        assert tutorial.wait_for("connected to") == "connected to SimWire stand-in"
        assert tutorial.wait_for("altitude") == "altitude 1200 ft, heading 090"
        simwire_simulator.pause()
        tutorial.wait_for("paused")
        tutorial.process.send_signal(signal.SIGINT)
        assert tutorial.finish() == 0
    finally:
        if tutorial.process.poll() is None:
            tutorial.process.kill()


def test_the_typed_tutorial_program_prints_typed_values(simwire_simulator, tmp_path):
    program = blocks("python", "Tutorial")[1]
    path = tmp_path / "typed.py"
    path.write_text(program)
    typed = Process(str(path))
    try:
        assert typed.wait_for("altitude") == "altitude 1200 ft"
        typed.process.send_signal(signal.SIGINT)
        assert typed.finish() == 0
    finally:
        if typed.process.poll() is None:
            typed.process.kill()


def examples(tmp_path):
    """The asyncio and the reconnect example, saved as programs."""
    paths = []
    for number, program in enumerate(blocks("python", "More examples: asyncio, reconnecting")):
        path = tmp_path / ("example_%d.py" % number)
        path.write_text(program)
        paths.append(str(path))
    return paths


def test_the_asyncio_example_prints_three_altitudes(simwire_simulator, tmp_path):
    example = Process(examples(tmp_path)[0])
    assert example.finish(timeout=30) == 0
    assert example.lines == ["altitude 1200 ft"] * 3


def test_the_reconnect_example_goes_on_after_the_simulator_restarts(simwire_locations, tmp_path):
    first = Simulator(warn=None).start()
    example = Process(examples(tmp_path)[1])
    second = None
    try:
        example.wait_for("altitude 1200 ft")
        first.close()
        second = Simulator(warn=None).start()
        assert example.wait_for("reconnected after", timeout=20).startswith("reconnected after ")
        example.wait_for("altitude 1200 ft")
        example.process.send_signal(signal.SIGINT)
        assert example.finish() == 0
    finally:
        if example.process.poll() is None:
            example.process.kill()
        first.close()
        if second is not None:
            second.close()


def test_the_scenarios_it_shows_load(tmp_path):
    (example,) = blocks("json", "Scenarios")
    path = tmp_path / "example.json"
    path.write_text(example)
    scenario = load_scenario(str(path))
    assert scenario.name == json.loads(example)["name"]
    assert scenario.event_names() == [
        "Beacon",
        "Flaps",
        "Frame",
        "Pause",
        "Paused",
        "Second",
        "Touchdown",
        "Unpaused",
    ]
    (module,) = blocks("python", "Scenarios")
    path = tmp_path / "wave.py"
    path.write_text(module)
    assert load_scenario(str(path)).datum("state").kind == "text"
