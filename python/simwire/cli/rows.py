"""The files ``record`` writes: CSV or JSON Lines, chosen by the extension,
one row per data set with its time first, each row flushed as written."""

import csv
import datetime
import json
import math
import os
from typing import IO, Any, Dict, List, Sequence, Type

from .common import UsageError

#: The first column: when the row arrived, in UTC.
TIME_FIELD = "time"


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

    def __init__(self, file: IO[str], fields: Sequence[str], replace: bool, created: bool) -> None:
        self.file = file
        self.fields = [TIME_FIELD] + list(fields)
        self.rows = 0
        self._replace = replace
        self._created = created
        self._begun = False

    def begin(self) -> None:
        """Empties a file to be replaced and writes what opens it (a header)."""
        if self._replace:
            self.file.seek(0)
            self.file.truncate()
        self._begun = True
        self._start(self.file.tell() == 0)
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

    def __init__(self, file: IO[str], fields: Sequence[str], replace: bool, created: bool) -> None:
        super().__init__(file, fields, replace, created)
        self._writer = csv.writer(file)

    def _start(self, empty: bool) -> None:
        if empty:
            self._writer.writerow(self.fields)

    def _write(self, row: List[Any]) -> None:
        self._writer.writerow(["" if value is None else value for value in row])


class JsonLinesFile(RowFile):
    """One JSON object per line, keys in the order of the fields."""

    def _write(self, row: List[Any]) -> None:
        record: Dict[str, Any] = dict(zip(self.fields, row))
        self.file.write(json.dumps(record, ensure_ascii=False, allow_nan=False) + "\n")


KINDS: Dict[str, Type[RowFile]] = {
    ".csv": CsvFile,
    ".jsonl": JsonLinesFile,
    ".ndjson": JsonLinesFile,
}


def open_rows(path: str, fields: Sequence[str], append: bool) -> RowFile:
    """Opens ``path`` for rows of ``fields`` (``begin`` starts them); a
    ``UsageError`` when the extension is not known or the file cannot be
    written."""
    kind = KINDS.get(os.path.splitext(path)[1].lower())
    if kind is None:
        raise UsageError(
            "%r: the file's extension chooses its format: .csv, .jsonl or .ndjson" % path
        )
    created = not os.path.exists(path)
    try:
        file = open(path, "a", encoding="utf-8", newline="")
    except OSError as error:
        raise UsageError("cannot write %s: %s" % (path, error.strerror or error))
    return kind(file, fields, not append, created)
