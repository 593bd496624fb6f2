"""Parquet recordings (the ``parquet`` extra: pyarrow): typed columns, the
time in seconds since 1970 (UTC) as float64, numbers as float64 or int64,
text as strings; the datums' names and units in the file's metadata.

The writer buffers rows and writes them as a row group every
``GROUP_ROWS`` rows or ``GROUP_SECONDS`` seconds, so a long run holds little
in memory, each group followed by a footer that lists every group so far: the
file is whole after every group, and a recorder killed while writing one
leaves the file readable up to the group before (see ``footers``). Each
footer stays in the file once the next group follows it, so a group waits
until the rows take as much room as the footers left behind would: the
footers never outgrow the rows (but for the group written on closing, which
comes whatever its size).
"""

import io
import json
import math
import os
import time
from array import array
from typing import IO, Any, List, Optional, Sequence, Tuple

from .._plural import counted
from . import footers
from .model import (
    EVENT_FIELD,
    NUMBER,
    PARQUET_KEY,
    TEXT,
    TIME_FIELD,
    Column,
    Recording,
    RecordingError,
    check_columns,
    event_times,
    unreadable,
)

#: A row group is written after this many rows or this many seconds, whichever first.
GROUP_ROWS = 10000
GROUP_SECONDS = 5.0

NEEDS_PYARROW = "Parquet needs pyarrow: pip install 'simwire[parquet]'"


def _pyarrow() -> Any:
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        raise RecordingError(NEEDS_PYARROW)
    return pyarrow


def available() -> bool:
    """Whether pyarrow can be imported here."""
    try:
        _pyarrow()
    except RecordingError:
        return False
    return True


class ParquetRows:
    """Rows into a Parquet file, in the shape of ``simwire record``'s row
    files: ``begin``, ``write`` (time, values), ``close``; ``rows`` counts.

    datums: (field, datum name, unit or None, type name) for each column;
    group_seconds: the longest a row is held before its group is written
    (``GROUP_SECONDS``), unless that group would be smaller than the footer
    after it.
    """

    def __init__(
        self,
        path: str,
        datums: Sequence[Tuple[str, str, Optional[str], str]],
        group_seconds: Optional[float] = None,
    ) -> None:
        self._pa = _pyarrow()
        pa = self._pa
        self.path = path
        self.rows = 0
        self.group_seconds = GROUP_SECONDS if group_seconds is None else group_seconds
        self.fields = [TIME_FIELD] + [d[0] for d in datums]
        types = [pa.float64()] + [_arrow_type(pa, d[3]) for d in datums]
        self._integer = [t == pa.int64() for t in types]
        self._text = [t == pa.string() for t in types]
        metadata = {
            "time": "seconds since 1970-01-01 UTC",
            "datums": [{"field": f, "name": n, "unit": u, "type": t} for f, n, u, t in datums],
        }
        self._schema = pa.schema(
            [pa.field(name, kind) for name, kind in zip(self.fields, types)],
            metadata={PARQUET_KEY: json.dumps(metadata).encode("utf-8")},
        )
        self._file: Optional[IO[bytes]] = None
        self._created = not os.path.exists(path)
        self._buffer: List[List[Any]] = [[] for _ in self.fields]
        self._last_group = time.monotonic()
        # Every group so far, as the next footer lists them.
        self._metadata: Any = None
        # The room the groups take, the footers left behind them and the
        # footer at the end; a row's room in the last group.
        self._group_bytes = 0
        self._left_bytes = 0
        self._footer_bytes = 0
        self._row_bytes = 0.0
        self._failed = False
        # Fails here, before any connection, when the file cannot be written.
        open(path, "ab").close()

    def begin(self) -> None:
        self._file = open(self.path, "wb")
        self._file.write(footers.MAGIC)
        self._file.flush()

    def write(self, moment: float, values: Sequence[Any]) -> None:
        self._buffer[0].append(moment)
        for index, value in enumerate(values, 1):
            self._buffer[index].append(self._cell(index, value))
        self.rows += 1
        held = len(self._buffer[0])
        if (held >= GROUP_ROWS or time.monotonic() - self._last_group >= self.group_seconds) and (
            # The footer at the end is left behind by the next group: the
            # footers may take as much room as the rows, no more.
            self._group_bytes + held * self._row_bytes >= self._left_bytes + self._footer_bytes
        ):
            self.flush()

    def _cell(self, index: int, value: Any) -> Any:
        if value is None:
            return None
        if self._text[index]:
            if isinstance(value, bytes):
                return value.decode("utf-8", "backslashreplace")
            return str(value)
        if self._integer[index]:
            return int(value)
        number = float(value)
        return number if math.isfinite(number) else None

    def flush(self) -> None:
        """Writes the rows held as one row group, then the footer of every
        group so far."""
        self._last_group = time.monotonic()
        if not self._buffer[0] or self._file is None or self._failed:
            return
        # A write that fails leaves the file as its last whole footer says;
        # the group it took is not tried again.
        self._failed = True
        pa = self._pa
        table = pa.Table.from_arrays(
            [pa.array(cells, type=f.type) for cells, f in zip(self._buffer, self._schema)],
            schema=self._schema,
        )
        group, metadata = footers.split(self._written(table))
        # The group's writer counted from its own leading magic; in the file
        # the group begins where the file ends now.
        place = self._file.tell()
        read = pa.parquet.read_metadata(
            pa.BufferReader(footers.tail(footers.moved(metadata, place - len(footers.MAGIC))))
        )
        if self._metadata is None:
            self._metadata = read
        else:
            self._metadata.append_row_groups(read)
        self._file.write(group)
        footer = self._footer()
        self._file.write(footer)
        self._file.flush()
        self._group_bytes += len(group)
        self._left_bytes += self._footer_bytes
        self._footer_bytes = len(footer)
        self._row_bytes = len(group) / len(self._buffer[0])
        self._buffer = [[] for _ in self.fields]
        self._failed = False

    def _written(self, table: Any) -> bytes:
        """The whole Parquet file of ``table`` alone (of no rows: None)."""
        sink = io.BytesIO()
        writer = self._pa.parquet.ParquetWriter(sink, self._schema)
        try:
            if table is not None:
                writer.write_table(table)
        finally:
            writer.close()
        return sink.getvalue()

    def _footer(self) -> bytes:
        """The footer of every group written, as it follows them."""
        sink = io.BytesIO()
        self._metadata.write_metadata_file(sink)
        return sink.getvalue()[len(footers.MAGIC) :]

    def close(self) -> None:
        """Writes what is held; a file this run made and never began is
        removed."""
        if self._file is None:
            if self._created:
                try:
                    os.remove(self.path)
                except OSError:
                    pass
            return
        try:
            self.flush()
            if self._metadata is None and not self._failed:
                # No row at all: the footer of the columns alone.
                self._file.write(footers.tail(footers.split(self._written(None))[1]))
        finally:
            self._file.close()
            self._file = None


def _arrow_type(pa: Any, type_name: str) -> Any:
    if type_name.startswith("INT"):
        return pa.int64()
    if type_name.startswith("FLOAT"):
        return pa.float64()
    return pa.string()


def read_parquet(path: str) -> Recording:
    pa = _pyarrow()
    errors = (pa.ArrowException, OSError, ValueError)
    note: Optional[str] = None
    try:
        handle = pa.parquet.ParquetFile(path)
    except FileNotFoundError as error:
        raise unreadable(path, error)
    except errors as error:
        handle, note = _recovered(pa, path, error)
    schema = handle.schema_arrow
    names = list(schema.names)
    check_columns(names, "%s: columns" % path)
    described = _described(schema.metadata or {})
    kinds: List[str] = []
    for field in schema:
        if field.name == TIME_FIELD:
            ok = (
                pa.types.is_floating(field.type)
                or pa.types.is_integer(field.type)
                or pa.types.is_timestamp(field.type)
            )
            kind = NUMBER
        elif (
            pa.types.is_floating(field.type)
            or pa.types.is_integer(field.type)
            or pa.types.is_boolean(field.type)
        ):
            ok, kind = True, NUMBER
        else:
            ok = pa.types.is_string(field.type) or pa.types.is_large_string(field.type)
            kind = TEXT
        if not ok:
            raise RecordingError(
                "%s: the column %s holds %s, not numbers or text" % (path, field.name, field.type)
            )
        kinds.append(kind)
    times = array("d")
    cells: List[Any] = [array("d") if k == NUMBER else [] for k in kinds[1:]]
    previous = -math.inf
    groups = handle.num_row_groups
    for group in range(groups):
        where = "%s: row group %d of %d" % (path, group + 1, groups)
        try:
            table = handle.read_row_group(group)
        except errors as error:
            raise RecordingError("%s cannot be read (%s)" % (where, error))
        stamps = table.column(0)
        if pa.types.is_timestamp(stamps.type):
            stamps = stamps.cast(pa.int64())
            scale = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}[schema.field(0).type.unit]
            moments = [None if v is None else v * scale for v in stamps.to_pylist()]
        else:
            moments = stamps.to_pylist()
        for row, moment in enumerate(moments, 1):
            if moment is None or not math.isfinite(moment):
                raise RecordingError("%s, row %d: no time" % (where, row))
            if moment < previous:
                raise RecordingError("%s, row %d: the time goes back" % (where, row))
            previous = moment
            times.append(float(moment))
        for index in range(1, len(names)):
            values = table.column(index).to_pylist()
            if kinds[index] == NUMBER:
                numbers = cells[index - 1]
                for v in values:
                    number = math.nan if v is None else float(v)
                    numbers.append(number if math.isfinite(number) else math.nan)
            else:
                cells[index - 1].extend(values)
    if not times:
        raise RecordingError("%s: the recording has no rows" % path)
    start = times[0]
    for index in range(len(times)):
        times[index] -= start
    columns: List[Column] = []
    events: List[Tuple[float, str]] = []
    for field, kind, values in zip(names[1:], kinds[1:], cells):
        if field == EVENT_FIELD and kind == TEXT:
            events.extend(event_times(times, values))
            continue
        name, unit = described.get(field, (None, None))
        columns.append(Column(field, kind, values, name, unit))
    recording = Recording(path, "parquet", start, times, columns, events)
    recording.note = note
    return recording


def _recovered(pa: Any, path: str, error: Exception) -> Tuple[Any, str]:
    """A file whose end is no footer (its recorder was killed), opened at its
    last complete footer, with a note of what is left out."""
    refusal = RecordingError(
        "%s: not a readable Parquet file (%s); a file cut off before its recorder "
        "wrote a row group has no footer"
        % (path, str(error).splitlines()[0] if str(error) else type(error).__name__)
    )
    try:
        found = footers.last_complete(pa, path)
        if found is None:
            raise refusal
        metadata, end = found
        handle = pa.parquet.ParquetFile(path, metadata=metadata)
        left = os.path.getsize(path) - end
    except (pa.ArrowException, ValueError):
        raise refusal
    except OSError as failed:
        raise unreadable(path, failed)
    note = (
        "%s: its recorder was stopped while it wrote a row group: read the %s before it "
        "(%s); the last %s of the file are left out"
        % (
            path,
            counted(metadata.num_row_groups, "row group"),
            counted(metadata.num_rows, "row"),
            counted(left, "byte"),
        )
    )
    return handle, note


def _described(metadata: Any) -> Any:
    """field -> (datum name, unit) from the file's metadata; nothing when it
    has none or none that reads."""
    try:
        described = json.loads(metadata[PARQUET_KEY].decode("utf-8"))
        return {
            str(d["field"]): (
                str(d["name"]) if d.get("name") else None,
                str(d["unit"]) if d.get("unit") else None,
            )
            for d in described["datums"]
        }
    except (KeyError, ValueError, TypeError, AttributeError):
        return {}
