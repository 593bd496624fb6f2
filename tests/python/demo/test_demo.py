"""``python -m simwire.demo`` under the test suite: it starts the stand-in
when no simulator is reachable, uses one that is, prints values and events,
and stops cleanly on its time limit, on Ctrl-C and when the simulator quits."""

import re
import signal
import subprocess
import sys
import time

import pytest

from simwire import status

from support.process import Process


def test_without_a_simulator_it_starts_the_stand_in_and_prints_values(simwire_locations):
    run = subprocess.run(
        [sys.executable, "-m", "simwire.demo", "--seconds", "4.5"],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=60,
    )
    lines = run.stdout.splitlines()
    assert run.returncode == 0, run.stdout
    assert lines[0].startswith(
        "simwire demo: no simulator reachable: %s" % status.describe(status.E_FAIL)
    )
    assert lines[0].endswith("started the stand-in simulator in the background")
    assert lines[1] == 'simwire demo: connected to "SimWire stand-in" 1.0.0.0'
    data = [line for line in lines if line.startswith("data ")]
    assert len(data) >= 4
    assert "TITLE=Stand-in Trainer" in data[0] and "ALTITUDE=1200.0 feet" in data[0]
    assert re.search(r"ON GROUND=1$", data[0])
    # The demo's stand-in starts 2 s before the lift-off.
    assert "event: Takeoff (data 0)" in lines and "event: Leg (data 2)" in lines
    assert re.match(
        r"simwire demo: stopped after 4\.\d s \(time is up\): \d+ data sets?, "
        r"2 events, 0 exceptions$",
        lines[-1],
    )


def test_with_a_simulator_it_uses_it_and_shows_what_it_refuses(simwire_simulator):
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "simwire.demo",
            "--seconds",
            "1.5",
            "--datum",
            "ALTITUDE,meters",
            "--datum",
            "NO SUCH DATUM,,INT32",
            "--event",
            "Second",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=60,
    )
    lines = run.stdout.splitlines()
    assert run.returncode == 0, run.stdout
    assert lines[0] == "simwire demo: connected to the simulator"
    assert lines[1] == 'simwire demo: connected to "SimWire stand-in" 1.0.0.0'
    assert 'exception: the datum "NO SUCH DATUM" is not recognised (NAME_UNRECOGNIZED)' in lines
    assert any(line.startswith("event: Second (data ") for line in lines)
    assert lines[-1].endswith(", 1 exception")


@pytest.mark.parametrize("stop", ["ctrl-c", "simulator-quits"])
def test_it_stops_cleanly(simwire_simulator, stop):
    demo = Process("-m", "simwire.demo", "--seconds", "20")
    try:
        demo.wait_for("data 1:")
        if stop == "ctrl-c":
            demo.process.send_signal(signal.SIGINT)
        else:
            simwire_simulator.close()
        started = time.monotonic()
        assert demo.finish() == 0
        assert time.monotonic() - started < 5
    finally:
        if demo.process.poll() is None:
            demo.process.kill()
    reason = "Ctrl-C" if stop == "ctrl-c" else "the simulator quit"
    assert re.match(r"simwire demo: stopped after [\d.]+ s \(%s\): " % reason, demo.lines[-1])


def test_bad_datum_on_the_command_line_is_refused():
    run = subprocess.run(
        [sys.executable, "-m", "simwire.demo", "--datum", "A,b,STRINGV"],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=30,
    )
    assert run.returncode == 2
    assert "unknown type 'STRINGV'" in run.stdout


def test_on_a_terminal_the_table_is_redrawn_in_place():
    import io

    from simwire.demo.dataset import DEFAULT_DATUMS
    from simwire.demo.display import LiveTable

    out = io.StringIO()
    table = LiveTable(out)
    table.start("simwire demo: live values every second", DEFAULT_DATUMS)
    values = ["Stand-in Trainer", "Downwind", 46.0, 8.0, 2200.0, 105.3, 110.0, 0.0, 270.0, 0]
    table.data(3, values)
    table.event("Leg (data 4)")
    table.exception("NAME_UNRECOGNIZED, index 2, for add_to_data_definition(...)")
    table.stop()
    table.say("stopped after 3.0 s (Ctrl-C): 3 data sets, 1 event, 1 exception")
    frames = out.getvalue().split("\x1b[H\x1b[J")
    last = frames[-1]
    assert len(frames) == 6  # the first draw, three updates and the final one
    assert "data set 3 at" in last
    assert "  ALTITUDE            2200.0 feet" in last
    assert "  CIRCUIT LEG NAME    Downwind" in last
    assert "Leg (data 4)" in last and "EXCEPTION NAME_UNRECOGNIZED" in last
    assert "Ctrl-C stops." in frames[-2] and "Ctrl-C stops." not in last
    assert last.endswith(
        "\x1b[?25hsimwire demo: stopped after 3.0 s (Ctrl-C): 3 data sets, 1 event, 1 exception\n"
    )


@pytest.mark.parametrize(
    "text, expected",
    [
        ("ALTITUDE", ("ALTITUDE", "", "FLOAT64")),
        ("ALTITUDE,feet", ("ALTITUDE", "feet", "FLOAT64")),
        (" TITLE , , string64 ", ("TITLE", "", "STRING64")),
        ("ON GROUND,,INT32", ("ON GROUND", "", "INT32")),
        ("HEADING,degrees,", ("HEADING", "degrees", "FLOAT64")),
    ],
)
def test_datums_on_the_command_line_are_read_as_the_simwire_command_reads_them(text, expected):
    from simwire import DATATYPE
    from simwire.cli import datums
    from simwire.demo.dataset import Datum, from_command_line

    name, unit, type_name = expected
    datatype = DATATYPE.__members__[type_name]
    assert from_command_line(datums.parse(text)) == Datum(name, unit, datatype, None)


@pytest.mark.parametrize("text", ["", ",feet", "A,b,STRINGV", "A,b,FLOAT64,x", "A,b,NOSUCHTYPE"])
def test_a_bad_datum_stops_the_demo_before_it_connects(text, capsys):
    from simwire.demo.__main__ import main

    with pytest.raises(SystemExit) as stop:
        main(["--datum", text, "--seconds", "1"])
    assert stop.value.code == 2
    assert "datum" in capsys.readouterr().err
