"""Recordings read back: every format gives the same columns, kinds, times
and events; a file that is no recording is refused naming the file and the
line or row group, by the reader and by both commands (exit 2, nothing
written)."""

import math
import os

import pytest

from simwire.recordings import NUMBER, TEXT, RecordingError, read

from support.cli import run
from support.recordings import (
    START,
    flight_rows,
    needs_parquet,
    write_parquet_recording,
    write_text_recording,
)


def test_every_format_reads_back_the_same_flight(flight):
    recording = read(str(flight))
    assert recording.rows == 31
    assert math.isclose(recording.start, START, abs_tol=1e-5)
    assert math.isclose(recording.duration, 3.0, abs_tol=1e-5)
    by_field = {c.field: c for c in recording.columns}
    assert list(by_field) == ["altitude", "on_ground", "circuit_leg_name", "latitude", "longitude"]
    assert by_field["altitude"].kind == NUMBER and not by_field["altitude"].stepped
    assert by_field["on_ground"].stepped and by_field["circuit_leg_name"].kind == TEXT
    assert by_field["circuit_leg_name"].name == "CIRCUIT LEG NAME"
    assert list(by_field["altitude"].values)[:3] == [1000.0, 1010.0, 1020.0]
    assert [(round(t, 3), name) for t, name in recording.events] == [(1.0, "Takeoff")]


def test_parquet_keeps_names_units_and_types(tmp_path):
    needs_parquet()
    import pyarrow.parquet as pq

    path = write_parquet_recording(tmp_path / "flight.parquet")
    schema = pq.read_schema(str(path))
    assert [
        str(schema.field(n).type) for n in ("time", "altitude", "on_ground", "circuit_leg_name")
    ] == [
        "double",
        "double",
        "int64",
        "string",
    ]
    columns = {c.field: c for c in read(str(path)).columns}
    assert (columns["altitude"].name, columns["altitude"].unit) == ("ALTITUDE", "feet")


def test_parquet_is_written_in_row_groups(tmp_path, monkeypatch):
    needs_parquet()
    import pyarrow.parquet as pq

    from simwire.recordings import parquet

    monkeypatch.setattr(parquet, "GROUP_ROWS", 10)
    path = write_parquet_recording(tmp_path / "flight.parquet")
    assert pq.ParquetFile(str(path)).num_row_groups == 4
    assert read(str(path)).rows == 31


def _csv(text):
    return text.encode("utf-8")


HEADER = "time,altitude,title\n"
ROW = "2027-01-15T08:00:0%d.000000Z,%d,Trainer\n"

BAD_TEXT = [
    ("empty.csv", b"", "empty"),
    ("header-only.csv", _csv(HEADER), "no rows"),
    ("not-a-recording.csv", _csv("name,age\nbob,3\n"), "line 1: not a recording"),
    ("binary.csv", bytes(range(256)) * 4, "not"),
    (
        "unknown.csv",
        _csv("time,Altitude Feet,x\n" + ROW % (1, 1)),
        "line 1: unknown columns Altitude Feet",
    ),
    ("cut.csv", _csv(HEADER + ROW % (1, 1) + "2027-01-15T08:00:02.000000Z,2"), "line 3: 2 cells"),
    ("backwards.csv", _csv(HEADER + ROW % (2, 1) + ROW % (1, 2)), "line 3: the time goes back"),
    ("bad-time.csv", _csv(HEADER + "yesterday,1,x\n"), "line 2: 'yesterday' is not a time"),
    (
        "cut.jsonl",
        b'{"time": 1, "altitude": 2}\n{"time": 2, "alt',
        "line 2: not a JSON object (is the file cut short?)",
    ),
    (
        "unknown.jsonl",
        b'{"time": 1, "altitude": 2}\n{"time": 2, "altitude": 2, "spy": 1}\n',
        "line 2: unknown columns spy",
    ),
    (
        "backwards.jsonl",
        b'{"time": 5, "altitude": 2}\n{"time": 2, "altitude": 2}\n',
        "line 2: the time goes back",
    ),
    ("nested.jsonl", b'{"time": 5, "altitude": [2]}\n', "line 1: the column altitude holds list"),
    ("list.jsonl", b"[1, 2]\n", "line 1: not a JSON object"),
]


def _bad_parquet(tmp_path, kind):
    needs_parquet()
    path = write_parquet_recording(tmp_path / ("flight-%s.parquet" % kind))
    data = path.read_bytes()
    if kind == "cut":
        path.write_bytes(data[: len(data) // 2])
        return path, "no footer"
    if kind == "not":
        path.write_bytes(b"PAR1" + b"\0" * 64)
        return path, "not a readable Parquet file"
    rows = flight_rows()
    rows[5] = (rows[2][0], rows[5][1])  # a time earlier than the row before
    write_parquet_recording(path, rows)
    return path, "row group 1 of 1, row 6: the time goes back"


@pytest.mark.parametrize("name,content,words", BAD_TEXT, ids=[c[0] for c in BAD_TEXT])
def test_bad_text_files_are_refused_with_their_line(tmp_path, name, content, words):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(RecordingError) as caught:
        read(str(path))
    assert str(path) in str(caught.value) and words in str(caught.value)


@pytest.mark.parametrize("kind", ["cut", "not", "backwards"])
def test_bad_parquet_files_are_refused_with_their_row_group(tmp_path, kind):
    path, words = _bad_parquet(tmp_path, kind)
    with pytest.raises(RecordingError) as caught:
        read(str(path))
    assert str(path) in str(caught.value) and words in str(caught.value)


@pytest.mark.parametrize("command", ["report", "replay"])
@pytest.mark.parametrize(
    "name,content,words",
    [BAD_TEXT[1], BAD_TEXT[5], BAD_TEXT[8]],
    ids=["header-only", "cut-csv", "cut-jsonl"],
)
def test_commands_exit_2_and_write_nothing_on_a_bad_file(tmp_path, command, name, content, words):
    path = tmp_path / name
    path.write_bytes(content)
    page = tmp_path / "page.html"
    arguments = (
        [str(path), "-o", str(page)] if command == "report" else [str(path), "--no-commands"]
    )
    result = run(command, *arguments)
    assert result.returncode == 2, result.stderr
    assert result.stderr.startswith("simwire %s: " % command) and words in result.stderr
    assert "Traceback" not in result.stderr
    assert sorted(os.listdir(str(tmp_path))) == [name]


@pytest.mark.parametrize(
    "arguments,words",
    [
        (["--speed", "0.05"], "--speed takes a speed from 0.1 to 100, not '0.05'"),
        (["--speed", "inf"], "--speed takes a speed from 0.1 to 100"),
        (["--start", "-1"], "--start takes a number of seconds of the recording from 0 to"),
        (["--start", "99"], "the start 99 s is outside the recording (0 to 3.000 s)"),
        (["--start", "2", "--end", "1"], "the end 1 s is not after the start 2 s"),
    ],
)
def test_replay_options_are_checked(tmp_path, arguments, words):
    path = write_text_recording(tmp_path / "flight.csv")
    result = run("replay", str(path), "--no-commands", *arguments)
    assert result.returncode == 2 and words in result.stderr, result.stderr


def test_replay_options_need_a_recording():
    result = run("standin", "--loop", "--no-commands")
    assert result.returncode == 2 and "go with --replay" in result.stderr
