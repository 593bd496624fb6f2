"""CSV recordings read a column at a time: by pyarrow's CSV reader where
pyarrow is installed (the ``parquet`` extra), which splits the cells and
turns them into numbers in C++; else by Python, the text split at its line
ends and commas in one go where it has no quotes (else by the csv module a
few thousand rows at a time), each column turned into numbers by one
``map(float, ...)``. The row-by-row reader of ``reading`` spends most of its
time on each row's own checks and conversions.

Both are shortcuts, never judges: a file they are not sure to read exactly
as the row-by-row reader would (a row of another width or a blank one, a
time in another form or going back, a cell that only Python reads as a
number, a NUL byte, anything pyarrow refuses) makes them give up, and the
row-by-row reader reads the file and names the line at fault.
"""

import csv
import io
import math
import operator
from array import array
from itertools import islice
from typing import Any, Dict, List, Optional, Tuple

from .._error_root import Error

#: Times as the row-by-row reader takes them (``reading._ISO``), in the
#: regular expressions of pyarrow (whose ``\d`` is ASCII, so that a time of
#: other digits is left to Python, which reads those too).
ISO_PATTERN = (
    r"^[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-]00:?00)?$"
)
BOM = b"\xef\xbb\xbf"


class Unsure(Error):
    """The file is left to the row-by-row reader (never raised out of the
    package, but a simwire error like every other)."""


#: The csv module's rows are taken this many at a time.
CHUNK_ROWS = 4096

Read = Tuple["array[float]", List[Any]]


def read_columns(path: str, header: List[str], time_reader: Any, column: Any) -> Read:
    """The times (seconds since 1970) and the cells of each further column
    (an ``array`` of numbers or a list of text) of the CSV file whose first
    row is ``header``. ``time_reader`` reads one time, ``column`` makes a
    column of a list of cells, as the row-by-row reader does. Raises
    ``Unsure``."""
    if not _has_pyarrow():
        return _by_chunks(path, header, time_reader, column)
    with open(path, "rb") as file:
        data = file.read()
    return _by_pyarrow(data, header)


def _has_pyarrow() -> bool:
    try:
        import pyarrow.csv  # noqa: F401
    except ImportError:
        return False
    return True


def _by_chunks(path: str, header: List[str], time_reader: Any, column: Any) -> Read:
    with open(path, encoding="utf-8-sig", newline="") as file:
        text = file.read()
    if "\0" in text:
        raise Unsure("a NUL character")  # the csv module of older Pythons refuses one
    if "\r" in text:
        text = text.replace("\r\n", "\n")
    if '"' in text or "\r" in text:
        cells = _csv_cells(text, len(header))
    else:
        cells = _split_cells(text, len(header))
    if not cells[0]:
        raise Unsure("no rows")
    times = _python_times(cells[0], time_reader)
    if any(map(float.__lt__, times[1:], times[:-1])):
        raise Unsure("the time goes back")
    made = [column(field, values) for field, values in zip(header[1:], cells[1:])]
    return times, [c.values for c in made]


def _split_cells(text: str, width: int) -> List[List[str]]:
    """A file without quotes or lone carriage returns, whose every line is a
    row as the csv module reads it: its cells, split in one go."""
    lines = text.split("\n")[1:]
    if lines and lines[-1] == "":
        del lines[-1]
    if lines and set(map(operator.methodcaller("count", ","), lines)) != {width - 1}:
        raise Unsure("a row of another width")
    joined = ",".join(lines)
    del lines[:]
    every = joined.split(",") if joined else []
    del joined
    return [every[index::width] for index in range(width)]


def _csv_cells(text: str, width: int) -> List[List[str]]:
    cells: List[List[str]] = [[] for _ in range(width)]
    try:
        reader = csv.reader(io.StringIO(text, newline=""))
        next(reader)
        while True:
            chunk = list(islice(reader, CHUNK_ROWS))
            if not chunk:
                return cells
            if set(map(len, chunk)) != {width}:
                raise Unsure("a row of another width")
            for values, cut in zip(cells, zip(*chunk)):
                values.extend(cut)
    except csv.Error as error:
        raise Unsure(str(error))


_SECONDS = operator.itemgetter(slice(17, 26))
_MINUTE = operator.itemgetter(slice(0, 17))


def _python_times(texts: List[str], time_reader: Any) -> "array[float]":
    """The recorder's own times (2027-01-15T08:00:01.123456Z) by their
    minute, read once, and their seconds; any other form one at a time."""
    if (
        set(map(len, texts)) == {27}
        and set(map(operator.itemgetter(26), texts)) == {"Z"}
        and set(map(operator.itemgetter(19), texts)) == {"."}
        and all(map(str.isdigit, map(operator.itemgetter(slice(17, 19)), texts)))
    ):
        minutes: Dict[str, float] = {}
        for text in dict(zip(map(_MINUTE, texts), texts)).values():
            moment = time_reader(text)
            if moment is None:
                raise Unsure("not a time")
            minutes[text[:17]] = moment - float(text[17:26])
        try:
            return array(
                "d",
                map(
                    operator.add,
                    map(minutes.__getitem__, map(_MINUTE, texts)),
                    map(float, map(_SECONDS, texts)),
                ),
            )
        except ValueError:
            raise Unsure("not a time")
    moments = list(map(time_reader, texts))
    if None in moments:
        raise Unsure("not a time")
    return array("d", moments)


def _by_pyarrow(data: bytes, header: List[str]) -> Read:
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv as pa_csv

    if b"\0" in data:
        raise Unsure("a NUL byte")  # the csv module of older Pythons refuses one
    if data.startswith(BOM):
        data = data[len(BOM) :]
    try:
        table = pa_csv.read_csv(
            pa.BufferReader(data),
            # One thread: as fast here, and a pool of them started by a
            # short-lived command was seen to abort it at exit now and then.
            read_options=pa_csv.ReadOptions(column_names=header, skip_rows=1, use_threads=False),
            parse_options=pa_csv.ParseOptions(newlines_in_values=True),
            convert_options=pa_csv.ConvertOptions(
                column_types={name: pa.string() for name in header}, strings_can_be_null=False
            ),
        )
        if table.num_rows == 0:
            raise Unsure("no rows")
        times = _times(pa, pc, table.column(0))
        cells = [_cells(pa, pc, table.column(index)) for index in range(1, len(header))]
    except (pa.ArrowException, ValueError) as error:
        raise Unsure(str(error))
    return times, cells


def _times(pa: Any, pc: Any, texts: Any) -> "array[float]":
    if pc.all(pc.match_substring_regex(texts, ISO_PATTERN)).as_py():
        # Whole seconds and nanoseconds apart: a count of nanoseconds since
        # 1970 has more digits than a float64 holds.
        nanoseconds = pc.cast(pc.cast(texts, pa.timestamp("ns", tz="UTC")), pa.int64())
        seconds = pc.divide(nanoseconds, 1_000_000_000)
        fraction = pc.subtract(nanoseconds, pc.multiply(seconds, 1_000_000_000))
        moments = pc.add(
            pc.cast(seconds, pa.float64()), pc.divide(pc.cast(fraction, pa.float64()), 1e9)
        )
    else:
        moments = _numbers(pa, pc, texts)
        if moments is None or not pc.all(pc.is_finite(moments)).as_py():
            raise Unsure("a time in another form")
    times = _array(pa, pc, moments)
    # Equal times are allowed; one that goes back is named by the other reader.
    if any(map(float.__lt__, times[1:], times[:-1])):
        raise Unsure("the time goes back")
    return times


def _cells(pa: Any, pc: Any, texts: Any) -> Any:
    """Numbers (empty cells and infinite ones NaN) when every cell is empty
    or a number, else the text (empty cells None)."""
    numbers = _numbers(pa, pc, pc.if_else(pc.equal(texts, ""), pa.scalar(None, pa.string()), texts))
    if numbers is not None:
        return _array(pa, pc, pc.if_else(pc.is_finite(numbers), numbers, math.nan))
    return [None if text == "" else text for text in texts.to_pylist()]


def _numbers(pa: Any, pc: Any, texts: Any) -> Any:
    """The texts (or nulls) as numbers; None when one is no number to Python."""
    try:
        numbers = pc.cast(texts, pa.float64())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        # Python's float() takes more (spaces around, "1_000", other digits):
        # those columns are read by Python, a cell at a time.
        return _python_numbers(pa, texts)
    # pyarrow reads a few spellings of NaN that Python does not ("nan(1)"):
    # the cells that are not finite numbers must read as such in Python too.
    odd = pc.filter(texts, pc.invert(pc.is_finite(numbers)))
    for text in odd.to_pylist():
        try:
            float(text)
        except ValueError:
            return None
    return numbers


def _python_numbers(pa: Any, texts: Any) -> Any:
    values: List[Optional[float]] = []
    for text in texts.to_pylist():
        if text is None:
            values.append(None)
            continue
        try:
            values.append(float(text))
        except ValueError:
            return None
    return pa.array(values, type=pa.float64())


def _array(pa: Any, pc: Any, numbers: Any) -> "array[float]":
    """A column of float64 (nulls NaN) as an ``array``, copied from its buffers."""
    filled = pc.fill_null(numbers, math.nan)
    if isinstance(filled, pa.ChunkedArray):
        filled = filled.combine_chunks() if filled.num_chunks != 1 else filled.chunk(0)
    result = array("d")
    start = filled.offset * 8
    result.frombytes(memoryview(filled.buffers()[1])[start : start + len(filled) * 8])
    return result
