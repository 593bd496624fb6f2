"""``simwire watch`` and ``simwire events`` against the stand-in: plain lines
when the output is not a terminal, a table redrawn in place when it is,
refusals and a simulator that goes away."""

import io
import re
import signal
import time

import pytest

from simwire import DATATYPE
from simwire.cli.datums import DatumArg
from simwire.cli.watch import Table

from support.cli import WAIT, LineReader, finish, one_line, run, spawn
from support.waiting import wait_until

CLOCK = r"\d\d:\d\d:\d\d\.\d\d\d"


@pytest.mark.parametrize(
    "object_id, title", [("0", "Stand-in Trainer"), ("2", "Stand-in Traffic A")]
)
def test_watch_prints_a_line_per_data_set_for_the_object_asked(start_simulator, object_id, title):
    start_simulator()
    result = run(
        "watch",
        "--seconds",
        "1.5",
        "--period",
        "VISUAL_FRAME",
        "--object-id",
        object_id,
        "ALTITUDE,feet",
        "TITLE,,string64",
        "FRAME NUMBER,,INT32",
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) >= 5
    for line in lines:
        assert re.match(
            r"%s ALTITUDE=[-\d.]+ feet  TITLE=%s  FRAME NUMBER=\d+$" % (CLOCK, title), line
        ), line
    frames = [int(line.rsplit("=", 1)[1]) for line in lines]
    assert frames == sorted(frames)


@pytest.mark.parametrize(
    "datum, line",
    [
        ("NO SUCH DATUM", 'the datum "NO SUCH DATUM" is not recognised (NAME_UNRECOGNIZED)'),
        (
            "ALTITUDE,furlongs",
            'the unit "furlongs" of datum "ALTITUDE" is not recognised (NAME_UNRECOGNIZED)',
        ),
        (
            "TITLE",
            'the type FLOAT64 does not suit datum "TITLE"; a text variable needs a string type, '
            "STRING8 to STRING260 (INVALID_DATA_TYPE)",
        ),
    ],
)
def test_watch_ends_with_a_line_in_words_when_a_datum_is_refused(start_simulator, datum, line):
    start_simulator()
    result = run("watch", "--seconds", "10", "ALTITUDE,feet", datum)
    assert result.returncode == 1
    assert one_line(result.stderr) == "simwire watch: " + line


def test_the_table_is_redrawn_in_place():
    out = io.StringIO()
    datums = [
        DatumArg("altitude", "ALTITUDE", "feet", DATATYPE.FLOAT64),
        DatumArg("title", "TITLE", None, DATATYPE.STRING64),
    ]
    table = Table(datums, out)
    table.values((1200.25, "Trainer"))
    table.note("reconnected")
    table.values((1300.0, "Trainer"))
    text = out.getvalue()
    # Every redraw goes back up exactly as many lines as the last one drew, so
    # the screen ends with the note above one table.
    screen: list = []
    for piece in re.split(r"(\x1b\[\d+F\x1b\[J)", text):
        moved = re.match(r"\x1b\[(\d+)F\x1b\[J", piece)
        if moved:
            del screen[len(screen) - int(moved.group(1)) :]
        else:
            screen.extend(piece.splitlines())
    assert screen[0].endswith(" reconnected")
    assert screen[1].startswith("values at ")
    assert screen[2:] == ["  ALTITUDE  1300.0 feet", "  TITLE     Trainer"]


def test_events_prints_each_event_and_reports_a_refused_name(start_simulator):
    start_simulator()
    result = run("events", "--seconds", "2.5", "Second", "No Such Event")
    assert result.returncode == 0, result.stderr
    assert one_line(result.stderr) == (
        'simwire events: the event name "No Such Event" is not recognised (NAME_UNRECOGNIZED)'
    )
    seconds = [re.match(r"%s Second (\d+)$" % CLOCK, line) for line in result.stdout.splitlines()]
    assert len(seconds) >= 2 and all(seconds), result.stdout
    numbers = [int(match.group(1)) for match in seconds]
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))


def test_events_fails_when_every_name_is_refused(start_simulator):
    start_simulator()
    result = run("events", "--seconds", "10", "Bogus")
    assert result.returncode == 1
    assert 'the event name "Bogus" is not recognised' in one_line(result.stderr)


@pytest.mark.parametrize("command", [["watch", "ALTITUDE"], ["events", "Frame"]])
def test_a_simulator_that_quits_ends_the_run_with_a_line(start_simulator, command):
    simulator = start_simulator()
    process = spawn(*command)
    # A request or a subscription comes only after the client has the open
    # reply; quitting before that is a simulator that was never reached.
    wait_until(
        lambda: any(s.requests or s.subscriptions for s in simulator.sessions),
        what="the command asked for what it shows",
    )
    simulator.close()
    code, out, err = finish(process)
    assert code == 1
    assert one_line(err) == "simwire %s: the simulator quit" % command[0]


def test_watch_with_reconnect_goes_on_after_a_restart(start_simulator):
    first = start_simulator()
    process = spawn("watch", "--reconnect", "--period", "VISUAL_FRAME", "TITLE,,STRING32")
    out = LineReader(process.stdout)
    try:
        out.wait_for("TITLE=Stand-in Trainer")
        first.close()
        start_simulator()
        out.wait_for("reconnected")
        out.wait_for("TITLE=Stand-in Trainer")  # values flow again
    finally:
        process.terminate()
    code = process.wait(WAIT)
    assert code == 143  # SIGTERM, handled like Ctrl-C
    notes = [line[13:] for line in out.rest() if "TITLE=" not in line]
    assert notes == ["the simulator quit; waiting for it to come back", "reconnected"], out.lines


@pytest.mark.parametrize("command", [["watch", "ALTITUDE"], ["events", "Frame"]])
def test_ctrl_c_ends_the_run_quietly_with_130(start_simulator, command):
    simulator = start_simulator()
    process = spawn(*command)
    wait_until(lambda: len(simulator.sessions) == 1, what="the command connected")
    process.send_signal(signal.SIGINT)
    code, out, err = finish(process)
    assert (code, err) == (130, "")


def test_reconnect_waits_for_a_simulator_and_any_stop_ends_the_wait(simwire_locations):
    # No simulator: Ctrl-C ends the wait at once with 130, --seconds with 0.
    waiting = spawn("watch", "--reconnect", "ALTITUDE,feet")
    out = LineReader(waiting.stdout)
    out.wait_for("no simulator yet; waiting for one")
    waiting.send_signal(signal.SIGINT)
    assert finish(waiting)[::2] == (130, "")
    start = time.monotonic()
    timed = run("watch", "--reconnect", "--seconds", "1", "ALTITUDE,feet")
    assert (timed.returncode, timed.stderr) == (0, "")
    assert time.monotonic() - start < 1 + WAIT / 3


def test_reconnect_connects_once_a_simulator_comes(start_simulator):
    process = spawn("watch", "--reconnect", "--period", "VISUAL_FRAME", "TITLE,,STRING32")
    out = LineReader(process.stdout)
    try:
        out.wait_for("no simulator yet; waiting for one")
        start_simulator()
        out.wait_for("TITLE=Stand-in Trainer")
    finally:
        process.terminate()
    assert process.wait(WAIT) == 143
