"""Recordings read back: every format gives the same columns, kinds, times
and events; a file that is no recording is refused naming the file and the
line or row group, by the reader and by both commands (exit 2, nothing
written)."""

import math
import os
import sys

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


def grouped(tmp_path, monkeypatch, count, name="flight.parquet"):
    """A Parquet recording of ``count`` rows, a row group every 10 rows
    where the footer allows: (path, [(file bytes, rows) after each group])."""
    needs_parquet()
    from simwire.recordings import parquet

    monkeypatch.setattr(parquet, "GROUP_ROWS", 10)
    groups = []
    path = write_parquet_recording(tmp_path / name, flight_rows(count), groups)
    return path, groups


def test_parquet_is_whole_after_every_row_group(tmp_path, monkeypatch):
    import pyarrow as pa
    import pyarrow.parquet as pq

    path, groups = grouped(tmp_path, monkeypatch, 300)
    assert len(groups) >= 4
    expected = [moment for moment, _ in flight_rows(300)]
    for number, (data, rows) in enumerate(groups, 1):
        # Any reader opens the file as it was after each group.
        table = pq.read_table(pa.BufferReader(data))
        assert table.column("time").to_pylist() == expected[:rows]
        assert pq.ParquetFile(pa.BufferReader(data)).num_row_groups == number
        assert b"simwire" in table.schema.metadata
    recording = read(str(path))
    assert recording.rows == 300 and recording.note is None
    altitude = recording.column("altitude")
    assert (altitude.name, altitude.unit) == ("ALTITUDE", "feet")
    assert list(altitude.values) == [1000.0 + 10 * i for i in range(300)]
    assert recording.column("circuit_leg_name").values[-1] == "crosswind"


def test_the_footers_left_behind_take_no_more_room_than_the_rows(tmp_path, monkeypatch):
    import pyarrow.parquet as pq

    path, groups = grouped(tmp_path, monkeypatch, 5000)
    metadata = pq.read_metadata(str(path))
    sizes = [
        sum(g.column(c).total_compressed_size for c in range(g.num_columns))
        for g in (metadata.row_group(n) for n in range(metadata.num_row_groups))
    ]
    rows = [metadata.row_group(n).num_rows for n in range(metadata.num_row_groups)]
    footer = metadata.serialized_size + 8
    left_behind = path.stat().st_size - 4 - sum(sizes) - footer
    # A footer after every 10 rows would take hundreds of times the rows'
    # room; the groups grow instead, and keep coming. The group written on
    # closing comes whatever its size.
    # (The chunks' sizes leave some page headers out on older pyarrow, so
    # the rows' room is taken with a margin.)
    assert left_behind <= 1.5 * (sum(sizes) + footer)
    assert len(rows) >= 15 and max(rows) > 10 * rows[0]
    assert sum(rows) == 5000


def test_a_footer_moves_to_the_place_of_its_group():
    needs_parquet()
    import io

    import pyarrow as pa
    import pyarrow.parquet as pq

    from simwire.recordings import footers

    schema = pa.schema([("time", pa.float64()), ("name", pa.string())])
    sink = io.BytesIO()
    with pq.ParquetWriter(sink, schema) as writer:
        writer.write_table(pa.table({"time": [1.0, 2.0], "name": ["a", "b"]}, schema=schema))
    _, metadata = footers.split(sink.getvalue())

    def offsets(data):
        read = pq.read_metadata(pa.BufferReader(footers.tail(data)))
        chunks = [read.row_group(0).column(c) for c in range(2)]
        return [(c.data_page_offset, c.dictionary_page_offset, c.file_offset) for c in chunks]

    assert footers.moved(metadata, 0) == metadata
    # Past the range of one varint byte, and of four; an offset of 0 is none.
    for delta in (1, 200, 10**10):
        assert offsets(footers.moved(metadata, delta)) == [
            tuple(offset + delta if offset else 0 for offset in chunk)
            for chunk in offsets(metadata)
        ]


def test_a_footer_with_page_indexes_is_not_moved():
    needs_parquet()
    import io

    import pyarrow as pa
    import pyarrow.parquet as pq

    from simwire.recordings import footers

    schema = pa.schema([("time", pa.float64())])
    sink = io.BytesIO()
    try:
        writer = pq.ParquetWriter(sink, schema, write_page_index=True)
    except TypeError:
        pytest.skip("this pyarrow writes no page indexes")
    with writer:
        writer.write_table(pa.table({"time": [1.0]}, schema=schema))
    # Their own offsets are in the group's bytes: a moved footer would lie.
    with pytest.raises(ValueError, match="page indexes"):
        footers.moved(footers.split(sink.getvalue())[1], 100)


def _cut_points(groups):
    """Where a kill may leave the file, by the last group's bytes: (name, cut
    from the end of the group before, rows read, any reader opens it)."""
    before, last = groups[-2][0], groups[-1][0]
    footer = int.from_bytes(last[-8:-4], "little") + 8
    body = len(last) - len(before) - footer
    rows = groups[-2][1]
    return [
        ("between two groups", 0, rows, True),
        ("a byte into the group", 1, rows, False),
        ("inside the group", body // 2, rows, False),
        ("the group without its footer", body, rows, False),
        ("inside the footer", body + footer // 2, rows, False),
        ("the footer without its length", body + footer - 8, rows, False),
        ("the footer without its last byte", body + footer - 1, rows, False),
        ("the whole file", body + footer, groups[-1][1], True),
    ]


CUT_NAMES = [
    "between",
    "group-start",
    "group-middle",
    "group-end",
    "footer-middle",
    "footer-length",
    "footer-magic",
    "whole",
]


@pytest.mark.parametrize("case", range(len(CUT_NAMES)), ids=CUT_NAMES)
def test_a_cut_parquet_file_reads_up_to_its_last_whole_footer(tmp_path, monkeypatch, case):
    import pyarrow.parquet as pq

    path, groups = grouped(tmp_path, monkeypatch, 300)
    assert len(groups) >= 3
    name, cut, rows, whole = _cut_points(groups)[case]
    data = groups[-1][0]
    path.write_bytes(data[: len(groups[-2][0]) + cut])
    recording = read(str(path))
    assert recording.rows == rows, name
    assert [round(t, 6) for t in recording.times] == [round(i * 0.1, 6) for i in range(rows)]
    assert list(recording.column("altitude").values) == [1000.0 + 10 * i for i in range(rows)]
    assert recording.column("altitude").unit == "feet"
    if whole:
        assert recording.note is None and pq.read_table(str(path)).num_rows == rows
    else:
        assert str(path) in recording.note
        assert "read the %d row groups before it (%d rows)" % (len(groups) - 1, rows) in (
            recording.note
        )
        with pytest.raises((OSError, ValueError)):
            pq.read_table(str(path))


@pytest.mark.parametrize("command", ["report", "replay"])
def test_the_commands_say_what_a_cut_parquet_file_left_out(
    tmp_path, monkeypatch, simwire_locations, command
):
    path, groups = grouped(tmp_path, monkeypatch, 300)
    path.write_bytes(groups[-1][0][:-3])
    page = tmp_path / "page.html"
    if command == "report":
        result = run(command, str(path), "-o", str(page))
    else:
        result = run(command, str(path), "--speed", "100", "--no-commands")
    assert result.returncode == 0, result.stderr
    said = "simwire %s: %s: its recorder was stopped while it wrote a row group"
    assert said % (command, path) in result.stderr
    assert "(%d rows)" % groups[-2][1] in result.stderr
    if command == "report":
        assert page.stat().st_size > 1000
    else:
        assert "(%d rows," % groups[-2][1] in result.stdout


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


READERS = ["pyarrow", "python", "rows"]


@pytest.fixture(params=READERS)
def csv_reader(request, monkeypatch):
    """A CSV file read a column at a time by pyarrow, a column at a time by
    Python alone, or a row at a time (the reader that names a bad line)."""
    from simwire.recordings import columns, reading

    if request.param == "pyarrow":
        needs_parquet()
    else:
        monkeypatch.setattr(columns, "_has_pyarrow", lambda: False)
    if request.param == "rows":
        monkeypatch.setattr(reading, "_read_by_columns", lambda path: None)
    return request.param


T = "2027-01-15T08:00:0%d.%06dZ"
GOOD_CSV = [
    (
        "recorder",
        "time,altitude,title,event\n"
        + "".join(
            T % (i // 3, i * 1000) + ",%s,Trainer,%s\n" % (1000 + i * 0.1, ";Takeoff" * (i == 4))
            for i in range(12)
        ),
    ),
    (
        "crlf-bom",
        "\ufefftime,altitude,title\r\n" + "".join(T % (i, 0) + ",%d,x\r\n" % i for i in range(4)),
    ),
    ("quoted", 'time,title,altitude\n1,"a, b",1\n2,"two\nlines",2\n3,"say ""hi""",3\n'),
    # Quotes in rows of the right width: cells that are no plain split.
    ("quoted-plain", 'time,title,altitude\n1,"plain",1\n2,"say ""hi""",2\n'),
    ("seconds", "time,altitude\n1800000000,1\n1800000000.25,2\n1800000001,3\n"),
    (
        "iso-forms",
        "time,altitude\n2027-01-15 23:59:59,1\n2027-01-15T23:59:59.5+00:00,2\n"
        "2027-01-16T00:00:00.25-0000,3\n2027-01-16T00:00:01Z,4\n",
    ),
    (
        "python-numbers",
        "time,a,b,c\n1, 1.5,1_000,nan\n2,inf,-inf,\n3,1e3,\u0661\u0662,-0\n4,,,.5\n",
    ),
    ("odd-nan", "time,altitude,name\n1,1,nan(1)\n2,2,nan\n"),
    ("blank-lines", "time,altitude\n1,1\n\n2,2\n\n"),
    ("mostly-numbers", "time,code\n1,1\n2,2\n3,7A\n"),
    ("equal-times", "time,altitude\n1,1\n1,2\n1,3\n"),
    ("no-last-line-end", "time,altitude\n1,1\n2,2"),
    ("only-empty", "time,altitude,event\n1,,\n2,,\n"),
    # Read by some Pythons' csv module and refused by others: alike by all.
    ("nul", "time,altitude,title\n1,1,a\x00b\n2,2,c\n"),
    # Refused, by every reader.
    ("other-zone", "time,altitude\n2027-01-15T08:00:00+01:00,1\n"),
    ("hour-24", "time,altitude\n2027-01-15T24:00:00Z,1\n"),
    ("infinite-time", "time,altitude\n1,1\ninf,2\n"),
]


def _content(path):
    """What a recording holds, NaN as text so that two compare equal; or
    why it is refused."""
    try:
        recording = read(str(path))
    except RecordingError as error:
        return str(error)
    return (
        round(recording.start, 6),
        [round(t, 6) for t in recording.times],
        [
            (c.field, c.kind, c.name, ["nan" if v != v else v for v in c.values])
            for c in recording.columns
        ],
        [(round(t, 6), name) for t, name in recording.events],
    )


@pytest.mark.parametrize("name,text", GOOD_CSV, ids=[c[0] for c in GOOD_CSV])
def test_every_csv_reader_reads_or_refuses_the_same(tmp_path, monkeypatch, name, text):
    from simwire.recordings import columns, reading

    path = tmp_path / (name + ".csv")
    path.write_bytes(text.encode("utf-8"))
    by_columns = _content(path)  # by pyarrow where it is installed
    with monkeypatch.context() as patch:
        patch.setattr(columns, "_has_pyarrow", lambda: False)
        by_python = _content(path)
    monkeypatch.setattr(reading, "_read_by_columns", lambda path: None)
    by_rows = _content(path)
    assert by_columns == by_rows and by_python == by_rows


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
    footer = data[-8 - int.from_bytes(data[-8:-4], "little") :]
    if kind == "magics":
        # Every place a footer could end, each with a length that fits.
        path.write_bytes(b"PAR1" + b"\x04\0\0\0PAR1" * 100000)
        return path, "no footer"
    if kind == "foreign-footer":
        # A whole footer whose groups lie beyond it, then a cut one.
        path.write_bytes(b"PAR1" + b"\0" * 16 + footer + footer[:-1])
        return path, "no footer"
    rows = flight_rows()
    rows[5] = (rows[2][0], rows[5][1])  # a time earlier than the row before
    write_parquet_recording(path, rows)
    return path, "row group 1 of 1, row 6: the time goes back"


BAD_CSV = [
    ("width-inside.csv", _csv(HEADER + ROW % (1, 1) + "x\n" + ROW % (2, 2)), "line 3: 1 cells"),
    # A row over two lines is named by its last.
    ("quoted-width.csv", _csv(HEADER + '1,"a\nb"\n2,1,x\n'), "line 3: 2 cells"),
    ("backwards-late.csv", _csv(HEADER + "1,1,a\n2,1,a\n1.5,1,a\n"), "line 4: the time goes"),
    (
        "mixed-times.csv",
        _csv(HEADER + ROW % (1, 1) + "soon,1,a\n"),
        "line 3: 'soon' is not a time",
    ),
    ("bad-minute.csv", _csv(HEADER + "2027-01-15T08:61:00.000000Z,1,a\n"), "line 2: '2027"),
    # The csv module of Python 3.7 refuses a NUL at once; later ones read on.
    (
        "nul.csv",
        _csv(HEADER + "1,1,a\x00b\n2,1,a\n3,1"),
        "line 2: not CSV: line contains NUL" if sys.version_info < (3, 8) else "line 4: 2 cells",
    ),
    ("latin1.csv", HEADER.encode() + "1,1,caf\u00e9\n".encode("latin-1"), "not UTF-8 text"),
]


@pytest.mark.parametrize(
    "name,content,words", BAD_TEXT + BAD_CSV, ids=[c[0] for c in BAD_TEXT + BAD_CSV]
)
def test_bad_text_files_are_refused_with_their_line(tmp_path, csv_reader, name, content, words):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(RecordingError) as caught:
        read(str(path))
    assert str(path) in str(caught.value) and words in str(caught.value)


@pytest.mark.parametrize("kind", ["cut", "not", "magics", "foreign-footer", "backwards"])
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
