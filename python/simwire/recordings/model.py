"""What a recording holds once read: its times, one column per recorded
datum, and the events it noted."""

import math
import re
from array import array
from typing import Any, Iterator, List, Optional, Sequence, Tuple, Union, cast

from .._error_root import Error

#: The first column of every recording: when the row arrived.
TIME_FIELD = "time"
#: A text column of this name holds the events noted at a row's time (names
#: separated by ";"), not a datum.
EVENT_FIELD = "event"
#: A column holds numbers or text.
NUMBER = "number"
TEXT = "text"
#: The columns ``simwire record`` writes: field names of datums.
FIELD_PATTERN = re.compile(r"^[a-z_][a-z0-9_]*$")

Values = Union["array[float]", List[Optional[str]]]


class RecordingError(Error, ValueError):
    """A file that cannot be read as a recording; the text names the file and
    the line or row group at fault."""


def unreadable(path: str, error: OSError) -> RecordingError:
    """The refusal of a file that could not be read at all."""
    return RecordingError("cannot read %s: %s" % (path, error.strerror or error))


def datum_name(field: str) -> str:
    """The datum a column of a file without names was recorded from: the
    inverse of the field name where that is plain (``indicated_airspeed`` ->
    ``INDICATED AIRSPEED``; ``v_2d`` -> ``2D``)."""
    name = field
    if re.match(r"^v_[0-9]", name):
        name = name[2:]
    return " ".join(name.rstrip("_").split("_")).upper() or field.upper()


class Column:
    """One recorded datum: its field (column) name, the datum's name and unit
    (None when the file does not say), whether it holds numbers or text, and
    its value at each row (NaN or None where the row has none)."""

    def __init__(
        self,
        field: str,
        kind: str,
        values: Values,
        name: Optional[str] = None,
        unit: Optional[str] = None,
    ) -> None:
        self.field = field
        self.kind = kind
        self.values = values
        self.name = name or datum_name(field)
        self.unit = unit or None

    @property
    def stepped(self) -> bool:
        """Text, and numbers that are only ever 0 or 1 (flags), hold their
        value until the next sample instead of moving toward it."""
        if self.kind == TEXT:
            return True
        numbers = cast("array[float]", self.values)
        return all(v in (0.0, 1.0) or math.isnan(v) for v in numbers)

    @property
    def label(self) -> str:
        """``ALTITUDE (feet)``."""
        return "%s (%s)" % (self.name, self.unit) if self.unit else self.name


class Recording:
    """A whole recording: ``times`` in seconds from its first row, ``start``
    the first row's time (seconds since 1970, UTC), ``columns`` its datums
    and ``events`` the (time, name) of each noted event. ``note`` says what
    the file held that could not be read (the row group its recorder was
    writing when killed), or is None."""

    def __init__(
        self,
        path: str,
        form: str,
        start: float,
        times: "array[float]",
        columns: List[Column],
        events: Sequence[Tuple[float, str]] = (),
    ) -> None:
        self.path = path
        self.format = form
        self.start = start
        self.times = times
        self.columns = columns
        self.events = list(events)
        self.note: Optional[str] = None

    @property
    def rows(self) -> int:
        return len(self.times)

    @property
    def duration(self) -> float:
        """Seconds from the first row to the last."""
        return self.times[-1] - self.times[0] if self.times else 0.0

    def column(self, field: str) -> Optional[Column]:
        """The column of that field name, or None."""
        for column in self.columns:
            if column.field == field:
                return column
        return None

    def samples(self, column: Column) -> Tuple[List[float], List[object]]:
        """The column's rows that have a value: their times and values."""
        times: List[float] = []
        values: List[object] = []
        if column.kind == NUMBER:
            for time, value in zip(self.times, column.values):
                if not math.isnan(value):  # type: ignore[arg-type]
                    times.append(time)
                    values.append(value)
        else:
            for time, value in zip(self.times, column.values):
                if value is not None:
                    times.append(time)
                    values.append(value)
        return times, values


def empty_number_column(count: int) -> "array[float]":
    return array("d", [math.nan]) * count


#: The key of a Parquet file's metadata that holds the datums' names and units.
PARQUET_KEY = b"simwire"
#: A column list in an error message is cut to this many characters.
SHOWN_LIMIT = 200


def shown(items: Sequence[str]) -> str:
    text = ", ".join(items)
    text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
    return text[:SHOWN_LIMIT] + "..." if len(text) > SHOWN_LIMIT else text


def check_columns(columns: Sequence[str], where: str) -> None:
    """The header of a recording: time first, then field names, each once."""
    if not columns:
        raise RecordingError("%s: not a recording: no columns" % where)
    if columns[0] != TIME_FIELD:
        raise RecordingError(
            "%s: not a recording: the first column is %r, not %r"
            % (where, columns[0][:80], TIME_FIELD)
        )
    if len(columns) < 2:
        raise RecordingError("%s: not a recording: no column besides the time" % where)
    unknown = [c for c in columns[1:] if not FIELD_PATTERN.match(c)]
    if unknown:
        raise RecordingError(
            "%s: unknown columns %s (a recording has time, then field names of datums "
            "such as altitude)" % (where, shown(unknown))
        )
    seen = set()
    for column in columns:
        if column in seen:
            raise RecordingError("%s: the column %s is there twice" % (where, column))
        seen.add(column)


def event_times(times: Sequence[float], names: Sequence[Any]) -> Iterator[Tuple[float, str]]:
    for time, text in zip(times, names):
        if text:
            for name in str(text).split(";"):
                if name.strip():
                    yield time, name.strip()
