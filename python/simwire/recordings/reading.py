"""Reading a recording back: CSV, JSON Lines or Parquet, chosen by the
file's extension (or, without a known one, by its first bytes).

Every fault is a ``RecordingError`` that names the file and the line (CSV,
JSON Lines) or row group (Parquet): the columns are checked against what
``simwire record`` writes, times must not go back, and a file cut short in a
row is refused rather than read in part without a word.
"""

import csv
import datetime
import json
import math
import os
import re
from array import array
from typing import Any, Dict, Iterator, List, Optional, Tuple

from .. import _files
from .columns import Unsure, read_columns
from .model import (
    EVENT_FIELD,
    NUMBER,
    TEXT,
    Column,
    Recording,
    RecordingError,
    check_columns,
    event_times,
    shown,
    unreadable,
)

FORMATS = {
    ".csv": "csv",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".parquet": "parquet",
    ".pq": "parquet",
}
#: Rows are turned into columns this many at a time.
CHUNK_ROWS = 4096

_ISO = re.compile(
    r"^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2}(?:\.\d+)?)(?:Z|[+-]00:?00)?$"
)


def format_of(path: str) -> Optional[str]:
    """csv, jsonl or parquet by the file's extension; None when unknown."""
    return FORMATS.get(os.path.splitext(path)[1].lower())


def read(path: str) -> Recording:
    """The whole recording in ``path``; ``RecordingError`` when it is none."""
    path = os.fspath(path)
    try:
        # A FIFO or a device in its place would block the readers below or
        # feed them forever; a regular file ends.
        _files.check_readable(path)
    except OSError as error:
        raise unreadable(path, error)
    form = format_of(path) or _sniff(path)
    if form == "parquet":
        from .parquet import read_parquet

        return read_parquet(path)
    try:
        if form == "csv":
            recording = _read_by_columns(path)
            if recording is not None:
                return recording
        with open(path, encoding="utf-8-sig", newline="") as file:
            rows = _csv_rows(file) if form == "csv" else _json_rows(path, file)
            return _build(path, form, rows)
    except OSError as error:
        raise unreadable(path, error)
    except UnicodeDecodeError as error:
        raise RecordingError("%s: not a recording: not UTF-8 text (%s)" % (path, error.reason))


def _read_by_columns(path: str) -> Optional[Recording]:
    """The CSV recording read a column at a time; None when the file is left
    to the row-by-row reader (which names the line at fault)."""
    with open(path, encoding="utf-8-sig", newline="") as file:
        rows = _csv_rows(file)
        header_place, header = next(rows)
        check_columns(header, header_place)
    try:
        times, cells = read_columns(path, header, TimeReader(), _column)
    except Unsure:
        return None
    columns = [
        Column(field, TEXT if isinstance(values, list) else NUMBER, values)
        for field, values in zip(header[1:], cells)
    ]
    return _recording(path, "csv", times, columns)


def _sniff(path: str) -> str:
    try:
        with open(path, "rb") as file:
            head = file.read(4)
    except OSError as error:
        raise unreadable(path, error)
    if head == b"PAR1":
        return "parquet"
    return "jsonl" if head.lstrip()[:1] == b"{" else "csv"


def _recorders(value: Any) -> bool:
    """Whether a time has the recorder's form (its length, its zone, the
    point of its seconds): other times of 27 characters (with a zone of
    +00:00) have no seconds at its place."""
    return type(value) is str and len(value) == 27 and value[26] == "Z" and value[19] == "."


class TimeReader:
    """Times as the recorder writes them (UTC, ISO 8601) or plain seconds;
    the day's start is computed once per day."""

    def __init__(self) -> None:
        self._days: Dict[str, float] = {}
        self._minutes: Dict[str, float] = {}

    def __call__(self, value: Any) -> Optional[float]:
        # The recorder's own form (2027-01-15T08:00:01.123456Z) by its minute,
        # read once: the rest of a row's time is its seconds.
        if _recorders(value):
            minute = self._minutes.get(value[:17])
            if minute is not None and value[17:19].isdigit():
                try:
                    return minute + float(value[17:26])
                except ValueError:
                    pass
        moment = self._read(value)
        if _recorders(value) and moment is not None:
            self._minutes[value[:17]] = moment - float(value[17:26])
        return moment

    def _read(self, value: Any) -> Optional[float]:
        if isinstance(value, bool):
            return None
        if isinstance(value, (int, float)):
            return float(value) if math.isfinite(value) else None
        if not isinstance(value, str):
            return None
        match = _ISO.match(value)
        if match is None:
            try:
                number = float(value)
            except ValueError:
                return None
            return number if math.isfinite(number) else None
        day = value[:10]
        base = self._days.get(day)
        if base is None:
            try:
                date = datetime.datetime(
                    int(match.group(1)),
                    int(match.group(2)),
                    int(match.group(3)),
                    tzinfo=datetime.timezone.utc,
                )
            except ValueError:
                return None
            base = self._days[day] = date.timestamp()
        hours, minutes, seconds = int(match.group(4)), int(match.group(5)), float(match.group(6))
        if hours > 23 or minutes > 59 or seconds >= 61:
            return None
        return base + hours * 3600 + minutes * 60 + seconds


# Each row source yields the header (a list of columns, with its place), then
# (place, row) pairs: a place is the line's number, named only in an error.
Rows = Iterator[Tuple[Any, Any]]


def _where(path: str, place: Any) -> str:
    return place if isinstance(place, str) else "%s: line %d" % (path, place)


def _csv_rows(file: Any) -> Rows:
    reader = csv.reader(file)
    name = file.name
    try:
        header = next(reader, None)
        if header is None:
            raise RecordingError("%s: the recording is empty (no header line)" % name)
        yield "%s: line 1" % name, header
        width = len(header)
        for row in reader:
            if len(row) != width:
                if not row:
                    continue
                raise RecordingError(
                    "%s: line %d: %d cells where the header has %d columns (is the file cut short?)"
                    % (name, reader.line_num, len(row), width)
                )
            yield reader.line_num, row
    except csv.Error as error:
        raise RecordingError("%s: line %d: not CSV: %s" % (name, reader.line_num, error))


def _json_rows(path: str, file: Any) -> Rows:
    header: Optional[List[str]] = None
    for number, line in enumerate(file, 1):
        place = "%s: line %d" % (path, number)
        if not line.strip():
            continue
        try:
            row = json.loads(line)
        except (ValueError, RecursionError):
            cut = "" if line.endswith("\n") else " (is the file cut short?)"
            raise RecordingError("%s: not a JSON object%s" % (place, cut))
        if not isinstance(row, dict):
            raise RecordingError("%s: not a JSON object" % place)
        keys = list(row)
        if header is None:
            header = keys
            yield place, header
        elif keys != header:
            extra = [k for k in keys if k not in header]
            if extra:
                raise RecordingError("%s: unknown columns %s" % (place, shown(extra)))
            lacking = [k for k in header if k not in row]
            if lacking:
                raise RecordingError("%s: no value for %s" % (place, shown(lacking)))
        yield place, [row[k] for k in header]
    if header is None:
        raise RecordingError("%s: the recording is empty" % path)


def _build(path: str, form: str, rows: Rows) -> Recording:
    header_place, header = next(rows)
    check_columns(header, header_place)
    read_time = TimeReader()
    times = array("d")
    cells: List[List[Any]] = [[] for _ in header[1:]]
    previous = -math.inf
    held: List[Any] = []
    for place, row in rows:
        moment = read_time(row[0])
        if moment is None:
            raise RecordingError("%s: %r is not a time" % (_where(path, place), str(row[0])[:80]))
        if moment < previous:
            raise RecordingError(
                "%s: the time goes back (%s after an earlier row)" % (_where(path, place), row[0])
            )
        previous = moment
        times.append(moment)
        if form == "jsonl":
            for index, value in enumerate(row[1:]):
                if isinstance(value, (list, dict)):
                    raise RecordingError(
                        "%s: the column %s holds %s, not a number or text"
                        % (_where(path, place), header[index + 1], type(value).__name__)
                    )
        held.append(row)
        if len(held) >= CHUNK_ROWS:
            _into_columns(held, cells)
    _into_columns(held, cells)
    if not times:
        raise RecordingError("%s: the recording has no rows" % path)
    return _recording(
        path, form, times, [_column(field, values) for field, values in zip(header[1:], cells)]
    )


def _recording(path: str, form: str, times: "array[float]", columns: List[Column]) -> Recording:
    """The recording of those times (from the first) and columns, a column
    of events (text named ``event``) read as its events."""
    start = times[0]
    times = array("d", [moment - start for moment in times])
    kept: List[Column] = []
    events: List[Tuple[float, str]] = []
    for column in columns:
        if column.field == EVENT_FIELD and column.kind == TEXT:
            events.extend(event_times(times, column.values))
        else:
            kept.append(column)
    return Recording(path, form, start, times, kept, events)


def _into_columns(rows: List[Any], cells: List[List[Any]]) -> None:
    """Moves held rows into the columns, a whole column at a time."""
    if rows:
        for column, values in zip(cells, list(zip(*rows))[1:]):
            column.extend(values)
        del rows[:]


def _column(field: str, cells: List[Any]) -> Column:
    """Numbers when every cell that is not empty reads as one, else text."""
    try:
        numbers = array("d", map(float, cells))
    except (ValueError, TypeError):
        pass  # empty cells or text: cell by cell
    else:
        if math.isfinite(math.fsum(numbers)):
            return Column(field, NUMBER, numbers)
    numbers = array("d")
    for cell in cells:
        if cell is None or cell == "":
            numbers.append(math.nan)
            continue
        if isinstance(cell, str):
            try:
                number = float(cell)
            except ValueError:
                break
        else:
            number = float(cell)
        numbers.append(number if math.isfinite(number) else math.nan)
    else:
        return Column(field, NUMBER, numbers)
    texts: List[Optional[str]] = [
        None if cell is None or cell == "" else str(cell) for cell in cells
    ]
    return Column(field, TEXT, texts)
