"""The files ``record`` writes: CSV or JSON Lines, chosen by the extension,
one row per data set with its time first, each row flushed as written."""

import csv
import datetime
import json
import math
import os
import sys
from typing import IO, Any, Dict, List, Optional, Sequence, Type

from simwire import _files

from .common import UsageError

#: The --out that names standard output.
STANDARD_OUTPUT = "-"
#: The first column: when the row arrived, in UTC.
TIME_FIELD = "time"
#: How much of a file ``--append`` reads to learn its columns: far more than
#: any header or first row of ours, and a bound on a file that is no such thing.
FIRST_LINE_LIMIT = 1 << 20
#: A column list in an error message is cut to this many characters.
SHOWN_COLUMNS_LIMIT = 300


def timestamp(moment: float) -> str:
    """``2026-12-17T05:30:01.123456Z``."""
    when = datetime.datetime.fromtimestamp(moment, datetime.timezone.utc)
    return when.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def _plain(value: Any) -> Any:
    """A value JSON and CSV can hold: text that is not UTF-8 with its bytes
    escaped; an infinite or undefined number as null."""
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace")
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


class RowFile:
    """A file of rows; ``write`` flushes each row.

    Opening only checks that the file can be written (it is opened to append,
    so nothing in it is lost yet); ``begin`` empties it when it is to be
    replaced and writes the header. A run that never began removes the file
    again when it made it.
    """

    def __init__(
        self,
        file: IO[str],
        fields: Sequence[str],
        replace: bool,
        created: bool,
        unended: bool = False,
    ) -> None:
        self.file = file
        self.fields = [TIME_FIELD] + list(fields)
        self.rows = 0
        self._replace = replace
        self._created = created
        self._unended = unended  # an appended file whose last line has no line break
        self._begun = False

    def begin(self) -> None:
        """Empties a file to be replaced and writes what opens it (a header)."""
        if self._replace:
            self.file.seek(0)
            self.file.truncate()
        elif self._unended:
            # The first row would otherwise run on from the file's last line.
            self.file.write("\n")
        self._begun = True
        try:
            empty = self.file.tell() == 0
        except OSError:  # a pipe: nothing came before this run
            empty = True
        self._start(empty)
        self.file.flush()

    def _start(self, empty: bool) -> None:
        """Writes what opens an empty file."""

    def write(self, moment: float, values: Sequence[Any]) -> None:
        """One row; the file is flushed after it."""
        self._write([timestamp(moment)] + [_plain(value) for value in values])
        self.file.flush()
        self.rows += 1

    def _write(self, row: List[Any]) -> None:
        raise NotImplementedError

    #: What the first line of a file of this kind is, and what it tells of
    #: the file's rows, for messages.
    FIRST_LINE = ""
    HAS_COLUMNS = ""

    @staticmethod
    def columns(first_line: str) -> Optional[List[str]]:
        """The columns of a file of this kind that starts with ``first_line``;
        None when the line is not what such a file starts with."""
        raise NotImplementedError

    def close(self) -> None:
        """Flushes and closes the file; one this run made and never began is
        removed."""
        self.file.close()
        if self._created and not self._begun:
            try:
                os.remove(self.file.name)
            except OSError:
                pass


class CsvFile(RowFile):
    """Comma-separated values with a header row."""

    def __init__(
        self,
        file: IO[str],
        fields: Sequence[str],
        replace: bool,
        created: bool,
        unended: bool = False,
    ) -> None:
        super().__init__(file, fields, replace, created, unended)
        self._writer = csv.writer(file)

    FIRST_LINE = "CSV header"
    HAS_COLUMNS = "its header has the columns"

    @staticmethod
    def columns(first_line: str) -> Optional[List[str]]:
        """The columns a header line names."""
        try:
            return next(csv.reader([first_line]), [])
        except csv.Error:  # a NUL byte, on the older interpreters
            return None

    def _start(self, empty: bool) -> None:
        if empty:
            self._writer.writerow(self.fields)

    def _write(self, row: List[Any]) -> None:
        self._writer.writerow(["" if value is None else value for value in row])


class JsonLinesFile(RowFile):
    """One JSON object per line, keys in the order of the fields."""

    FIRST_LINE = "JSON object"
    HAS_COLUMNS = "its first row has the keys"

    @staticmethod
    def columns(first_line: str) -> Optional[List[str]]:
        """The keys of the first row; None when the line is not a JSON object.
        Every row of a file ``record`` writes has the same keys, so the first
        row stands for the file the way a CSV header does."""
        try:
            row = json.loads(first_line)
        except (ValueError, RecursionError):  # not JSON, or nested past the parser's depth
            return None
        return [str(key) for key in row] if isinstance(row, dict) else None

    def _write(self, row: List[Any]) -> None:
        record: Dict[str, Any] = dict(zip(self.fields, row))
        self.file.write(json.dumps(record, ensure_ascii=False, allow_nan=False) + "\n")


KINDS: Dict[str, Type[RowFile]] = {
    ".csv": CsvFile,
    ".jsonl": JsonLinesFile,
    ".ndjson": JsonLinesFile,
}


#: The text formats by the name ``--format`` gives them.
FORMATS: Dict[str, Type[RowFile]] = {"csv": CsvFile, "jsonl": JsonLinesFile}


def open_rows(
    path: str, fields: Sequence[str], append: bool, form: Optional[str] = None
) -> RowFile:
    """Opens ``path`` for rows of ``fields`` (``begin`` starts them) in the
    format ``form`` (csv, jsonl; None: by the extension); a ``UsageError``
    when the extension is not known or the file cannot be written. ``-`` is
    standard output, as CSV unless ``form`` says otherwise (a pipe has no
    extension to choose by); closing the rows leaves it open."""
    if path == STANDARD_OUTPUT:
        sys.stdout.flush()
        output = os.fdopen(os.dup(sys.stdout.fileno()), "w", encoding="utf-8", newline="")
        return FORMATS.get(form or "csv", CsvFile)(output, fields, False, False)
    kind = FORMATS.get(form) if form else KINDS.get(os.path.splitext(path)[1].lower())
    if kind is None:
        raise UsageError(
            "%r: the file's extension chooses its format: .csv, .jsonl, .ndjson or "
            ".parquet (or give --format)" % path
        )
    created = not os.path.exists(path)
    unended = False
    if append and not created:
        unended = _check_columns(path, kind, [TIME_FIELD] + list(fields))
    try:
        file = open(path, "a", encoding="utf-8", newline="")
    except OSError as error:
        raise UsageError("cannot write %s: %s" % (path, error.strerror or error))
    return kind(file, fields, not append, created, unended)


def _shown(columns: Sequence[str]) -> str:
    """A column list on one line of bounded length: ``(time, altitude)``."""
    text = "(%s)" % ", ".join(columns)
    text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
    if len(text) > SHOWN_COLUMNS_LIMIT:
        text = text[:SHOWN_COLUMNS_LIMIT] + "..."
    return text


def _check_columns(path: str, kind: Type[RowFile], fields: List[str]) -> bool:
    """A ``UsageError`` unless the file to be appended to is empty or holds
    rows of exactly ``fields``, so that rows never land under columns of
    another data set; True when its last line lacks a line break. Only a
    regular file is read: anything else cannot be checked and is written as
    it is."""
    if not os.path.isfile(path):
        return False
    try:
        with _files.open_regular(path) as file:
            first = file.readline(FIRST_LINE_LIMIT)
            if not first:
                return False
            file.seek(-1, os.SEEK_END)
            unended = file.read(1) != b"\n"
    except OSError as error:
        raise UsageError("cannot read %s to append to it: %s" % (path, error.strerror or error))
    complete = first.endswith(b"\n") or len(first) < FIRST_LINE_LIMIT
    try:
        line = first.decode("utf-8-sig").rstrip("\r\n") if complete else None
    except UnicodeDecodeError:
        line = None
    columns = kind.columns(line) if line is not None else None
    if columns == fields:
        return unended
    if columns is not None:
        what = "%s %s" % (kind.HAS_COLUMNS, _shown(columns))
    else:
        what = "its first line is no %s" % kind.FIRST_LINE
    raise UsageError(
        "cannot append to %s: %s, but the datums give %s; "
        "record into another file or leave out --append" % (path, what, _shown(fields))
    )
