"""The README's examples work as written: the tutorial program against the
stand-in, and the scenarios it shows."""

import json
import os
import re
import signal

from simwire.standin import load_scenario
from test_standin_cli import Process

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def blocks(language, section):
    """The ``language`` code blocks of the README section ``section``."""
    with open(README, encoding="utf-8") as file:
        text = file.read()
    start = text.index("\n## %s\n" % section)
    end = text.find("\n## ", start + 1)
    return re.findall(r"```%s\n(.*?)```" % language, text[start:end], re.S)


def test_the_tutorial_program_runs_until_ctrl_c(simwire_simulator, tmp_path):
    (program,) = blocks("python", "Tutorial")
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


def test_the_scenarios_it_shows_load(tmp_path):
    (example,) = blocks("json", "Scenarios")
    path = tmp_path / "example.json"
    path.write_text(example)
    scenario = load_scenario(str(path))
    assert scenario.name == json.loads(example)["name"]
    assert scenario.event_names() == ["Beacon", "Flaps", "Frame", "Pause", "Paused", "Second",
                                      "Touchdown", "Unpaused"]
    (module,) = blocks("python", "Scenarios")
    path = tmp_path / "wave.py"
    path.write_text(module)
    assert load_scenario(str(path)).datum("state").kind == "text"
