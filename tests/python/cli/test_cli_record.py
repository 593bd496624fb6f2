"""``simwire record``: rows in CSV or JSON Lines with their time, every row
intact after Ctrl-C, a lost connection or a simulator restart."""

import csv
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from simwire import status
from simwire.cli import main as cli_main
from simwire.cli import record
from simwire.cli.rows import open_rows
from simwire.standin import Faults

from support.cli import finish, one_line, run, spawn
from support.waiting import wait_until

DATUMS = ["FRAME NUMBER,,INT64", "ALTITUDE,feet", "TITLE,,STRING64"]
FIELDS = ["time", "frame_number", "altitude", "title"]


def read_rows(path):
    """The rows of a CSV or JSON Lines file as dicts, checking that every
    line is whole (a last line cut in two fails here)."""
    text = path.read_text(encoding="utf-8")
    assert text == "" or text.endswith("\n"), "the last line is cut: %r" % text[-80:]
    if path.suffix == ".csv":
        reader = csv.reader(text.splitlines())
        header = next(reader)
        assert header == FIELDS
        rows = [dict(zip(header, row)) for row in reader]
        for row in rows:
            row["frame_number"] = int(row["frame_number"])
            row["altitude"] = float(row["altitude"])
        return rows
    rows = [json.loads(line) for line in text.splitlines()]
    for row in rows:
        assert list(row) == FIELDS
    return rows


def assert_whole_run(rows):
    """Rows of one simulator run at every frame: no frame missing."""
    frames = [row["frame_number"] for row in rows]
    steps = {b - a for a, b in zip(frames, frames[1:])}
    assert steps <= {0, 1}, "frames missing: %r" % frames
    for row in rows:
        assert row["title"] == "Stand-in Trainer"
        datetime.datetime.strptime(row["time"], "%Y-%m-%dT%H:%M:%S.%fZ")


def summary_count(err):
    """The row count of the line the run ends with."""
    return int(re.findall(r"(\d+) rows? in ", err.splitlines()[-1])[0])


def settled_count(path, quiet=0.5):
    """The number of lines once the file stopped growing for ``quiet`` seconds."""
    sizes = [-1]

    def settled():
        size = path.stat().st_size
        if size == sizes[-1]:
            return True
        sizes.append(size)
        time.sleep(quiet)
        return False

    wait_until(settled, what="the file stopped growing")
    return len(read_rows(path))


@pytest.mark.parametrize("name", ["values.csv", "values.jsonl"])
def test_rows_with_their_time_in_either_format(start_simulator, tmp_path, name):
    start_simulator()
    path = tmp_path / name
    result = run("record", "--out", str(path), "--seconds", "1.5", "--period", "SIM_FRAME", *DATUMS)
    assert result.returncode == 0, result.stderr
    rows = read_rows(path)
    assert len(rows) >= 10
    assert_whole_run(rows)
    assert summary_count(result.stderr) == len(rows)
    times = [row["time"] for row in rows]
    assert times == sorted(times)


def test_append_adds_rows_under_one_header(start_simulator, tmp_path):
    start_simulator()
    path = tmp_path / "values.csv"
    for _ in range(2):
        result = run("record", "--out", str(path), "--append", "--seconds", "0.5", *DATUMS)
        assert result.returncode == 0, result.stderr
    assert path.read_text().count("frame_number") == 1
    assert len(read_rows(path)) >= 2


# What a file to append to may hold before the run: rows of the same columns,
# as this command or a spreadsheet wrote them. Each keeps its rows, and the
# new rows follow on lines of their own.
APPENDABLE = [
    (
        "values.csv",
        "\ufefftime,frame_number,altitude,title\r\n2026-01-01T00:00:00.000000Z,1,2.5,x\r\n",
    ),
    ("values.csv", "time,frame_number,altitude,title\n2026-01-01T00:00:00.000000Z,1,2.5,x"),
    (
        "values.jsonl",
        '{"time": "2026-01-01T00:00:00.000000Z", "frame_number": 1, "altitude": 2.5, "title": "x"}',
    ),
]


@pytest.mark.parametrize("name, before", APPENDABLE, ids=["bom-crlf", "unended", "jsonl"])
def test_append_continues_a_file_of_the_same_columns(start_simulator, tmp_path, name, before):
    start_simulator()
    path = tmp_path / name
    path.write_bytes(before.encode("utf-8"))
    result = run(
        "record", "--out", str(path), "--append", "--seconds", "1", "--period", "SIM_FRAME", *DATUMS
    )
    assert result.returncode == 0, result.stderr
    text = path.read_bytes().decode("utf-8-sig")
    assert text.startswith(before.lstrip("\ufeff"))
    lines = text.splitlines()
    if name.endswith(".csv"):
        assert lines[0] == ",".join(FIELDS)
        assert text.count("frame_number") == 1
        rows = list(csv.reader(lines[1:]))
    else:
        rows = [list(json.loads(line).values()) for line in lines]
    assert all(len(row) == len(FIELDS) for row in rows), rows
    assert rows[-1][3] == "Stand-in Trainer"  # a row of this run


# Files whose rows are of other columns, or that are no files of rows at all:
# (name, contents, the file's part of the message).
NOT_APPENDABLE = [
    (
        "values.csv",
        b"time,altitude\n2026-01-01T00:00:00.000000Z,1200.0\n",
        "its header has the columns (time, altitude)",
    ),
    (
        "values.csv",
        b"time,altitude,frame_number,title\n",
        "its header has the columns (time, altitude, frame_number, title)",
    ),
    ("values.csv", b"\x89PNG\r\n\x1a\n\x00\xff\xfe", "its first line is no CSV header"),
    ("values.csv", b"a" * (3 << 20), "its first line is no CSV header"),
    (
        "values.jsonl",
        b'{"time": "2026-01-01T00:00:00.000000Z", "altitude": 1200.0}\n',
        "its first row has the keys (time, altitude)",
    ),
    ("values.jsonl", b"[1, 2]\n", "its first line is no JSON object"),
    ("values.ndjson", b"[" * 200000 + b"\n", "its first line is no JSON object"),
]


@pytest.mark.parametrize(
    "name, before, words",
    NOT_APPENDABLE,
    ids=["fewer", "reordered", "binary", "endless-line", "jsonl-keys", "jsonl-array", "deep"],
)
def test_append_refuses_a_file_of_other_columns_and_leaves_it_as_it_was(
    simwire_locations, capsys, tmp_path, name, before, words
):
    # No simulator runs: the file is checked before anything connects.
    path = tmp_path / name
    path.write_bytes(before)
    assert cli_main(["record", "--out", str(path), "--append"] + DATUMS) == 2
    line = one_line(capsys.readouterr().err)
    assert line.startswith("simwire record: cannot append to %s: %s" % (path, words)), line
    assert "the datums give (%s)" % ", ".join(FIELDS) in line
    assert len(line) < 1000
    assert path.read_bytes() == before


@pytest.mark.parametrize(
    "count, summary, status_line",
    [
        (0, "0 rows in values.csv", "0 rows, "),
        (1, "1 row in values.csv", "1 row, "),
        (2, "2 rows in values.csv", "2 rows, "),
    ],
)
def test_row_counts_are_in_the_singular_for_one(tmp_path, count, summary, status_line):
    rows = open_rows(str(tmp_path / "values.csv"), ["altitude"], append=False)
    rows.begin()
    for _ in range(count):
        rows.write(0.0, [1.0])
    rows.close()
    assert record.summary(None, rows, "values.csv", 1.0) == "%s (1.0 s)" % summary
    assert record.Status(rows).text().startswith(status_line)


@pytest.mark.parametrize("name", ["values.csv", "values.ndjson"])
def test_ctrl_c_closes_the_file_with_every_row(start_simulator, tmp_path, name):
    start_simulator(frame_rate=100)
    path = tmp_path / name
    process = spawn("record", "--out", str(path), "--period", "SIM_FRAME", *DATUMS)
    wait_until(lambda: path.exists() and path.read_text().count("\n") > 50, what="50 rows written")
    process.send_signal(signal.SIGINT)
    code, out, err = finish(process)
    assert code == 130
    rows = read_rows(path)
    assert_whole_run(rows)
    assert summary_count(err) == len(rows) > 50
    assert "Traceback" not in err


@pytest.mark.parametrize(
    "end, message",
    [
        ("quit", "the simulator quit"),
        (
            "drop",
            "the connection to the simulator was lost: " + status.describe(status.PIPE_BROKEN),
        ),
    ],
)
def test_a_lost_simulator_ends_the_run_with_every_row_kept(start_simulator, tmp_path, end, message):
    simulator = start_simulator(
        frame_rate=100, faults=Faults(action="drop", after=40) if end == "drop" else None
    )
    path = tmp_path / "values.csv"
    process = spawn("record", "--out", str(path), "--period", "SIM_FRAME", *DATUMS)
    if end == "quit":
        wait_until(
            lambda: path.exists() and path.read_text().count("\n") > 20, what="20 rows written"
        )
        simulator.close()
    code, out, err = finish(process)
    assert code == 1
    lines = err.splitlines()
    assert lines[-1].startswith("simwire record: %s" % message), err
    rows = read_rows(path)
    assert_whole_run(rows)
    assert summary_count(err) == len(rows)
    if end == "drop":  # the 40 messages before the drop: the open reply and 39 rows
        assert len(rows) == 39


def test_reconnect_keeps_recording_across_a_simulator_restart(start_simulator, tmp_path):
    first = start_simulator(frame_rate=100)
    path = tmp_path / "values.jsonl"
    process = spawn("record", "--out", str(path), "--reconnect", "--period", "SIM_FRAME", *DATUMS)
    wait_until(
        lambda: path.exists() and path.read_text().count("\n") > 20,
        what="rows from the first simulator",
    )
    first.close()
    written = settled_count(path)
    second = start_simulator(frame_rate=100)
    wait_until(
        lambda: len(path.read_text().splitlines()) > written + 20,
        what="rows from the second simulator",
    )
    assert [session.client_name for session in second.sessions] == ["simwire record"]
    process.send_signal(signal.SIGINT)
    code, out, err = finish(process)
    assert code == 130
    rows = read_rows(path)
    before, after = rows[:written], rows[written:]
    assert_whole_run(before)
    assert_whole_run(after)
    assert summary_count(err) == len(rows)
    assert err.splitlines()[:2] == [
        "simwire record: the simulator quit; waiting for it to come back",
        "simwire record: reconnected",
    ]


@pytest.mark.skipif(not hasattr(os, "openpty"), reason="needs a pseudo-terminal")
def test_a_terminal_sees_one_status_line_redrawn(start_simulator, tmp_path):
    start_simulator(frame_rate=100)
    master, slave = os.openpty()
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "simwire",
            "record",
            "--out",
            str(tmp_path / "values.csv"),
            "--seconds",
            "1.5",
            "--period",
            "SIM_FRAME",
            "ALTITUDE",
        ],
        stdout=subprocess.DEVNULL,
        stderr=slave,
    )
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's far end closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    assert process.wait(timeout=30) == 0
    text = seen.decode()
    statuses = re.findall(r"\r(\d+) rows?, [\d.]+ rows/s, 0:0\d elapsed\x1b\[K", text)
    assert len(statuses) >= 2
    assert [int(count) for count in statuses] == sorted(int(count) for count in statuses)
    # The status line is cleared before the summary, which stays.
    assert re.search(r"\r\x1b\[Ksimwire record: \d+ rows in .*values.csv", text)


@pytest.mark.parametrize("name", ["values.csv", "values.jsonl"])
def test_values_that_json_or_csv_cannot_hold_as_they_are_still_make_whole_rows(tmp_path, name):
    path = tmp_path / name
    rows = open_rows(str(path), ["x", "text"], append=False)
    rows.begin()
    for value, text in [(float("nan"), "ok"), (float("inf"), b"caf\xe9"), (1.5, 'ä,"b"\n')]:
        rows.write(0.0, (value, text))
    rows.close()
    if name.endswith(".csv"):
        read = list(csv.reader(path.read_text(encoding="utf-8").splitlines(True)))[1:]
        assert [row[1:] for row in read] == [["", "ok"], ["", "caf\\xe9"], ["1.5", 'ä,"b"\n']]
    else:
        read = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
        assert [(row["x"], row["text"]) for row in read] == [
            (None, "ok"),
            (None, "caf\\xe9"),
            (1.5, 'ä,"b"\n'),
        ]
    assert read[0][0 if name.endswith(".csv") else "time"] == "1970-01-01T00:00:00.000000Z"


def test_the_same_datum_in_two_units_gets_two_columns(start_simulator, tmp_path):
    start_simulator()
    path = tmp_path / "values.jsonl"
    result = run(
        "record",
        "--out",
        str(path),
        "--seconds",
        "0.5",
        "ALTITUDE,feet",
        "ALTITUDE,meters",
        "altitude,feet,float32",
    )
    assert result.returncode == 0, result.stderr
    row = json.loads(path.read_text().splitlines()[0])
    assert list(row) == ["time", "altitude", "altitude_2", "altitude_3"]
    assert row["altitude_2"] == pytest.approx(row["altitude"] * 0.3048)
    assert row["altitude_3"] == pytest.approx(row["altitude"], rel=1e-6)
