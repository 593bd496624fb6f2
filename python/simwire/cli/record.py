"""``simwire record --out FILE DATUM...``: data sets into a CSV or JSON Lines
file, a row each with its time, every row flushed; Ctrl-C, the end of
``--seconds`` or a lost connection close the file with every row in it."""

import argparse
import sys
import time
from typing import Any, List, Optional, cast

import simwire
from simwire import _ranges as numbers
from simwire import recordings
from simwire._plural import counted

from . import datums as datums_module
from .common import (
    EXIT_FAILED,
    LinkWatch,
    Notes,
    Parser,
    Stop,
    UsageError,
    add_connection_options,
    add_request_options,
    add_run_options,
    connect,
    refused_text,
    show_log,
)
from .datums import DatumArg
from .rows import STANDARD_OUTPUT, RowFile, open_rows

#: The status line is redrawn at most this often (seconds).
STATUS_EVERY = 0.25
#: After a stop, rows that had already arrived are still written, for at most
#: this long.
DRAIN_LIMIT = 1.0
#: --group-seconds: a Parquet row group at least this often (the rows held
#: for the next group are what a killed recorder loses).
GROUP_INTERVAL = numbers.Bounded("a number of seconds", 0.1, 3600)


EXAMPLES = """
examples:
  simwire record --out circuit.csv --seconds 60 ALTITUDE,feet "INDICATED AIRSPEED,knots"
  simwire record --out circuit.csv --append ALTITUDE,feet "INDICATED AIRSPEED,knots"
  simwire record --out flight.jsonl --period SIM_FRAME --reconnect "ON GROUND,,INT32"
  simwire record --out flight.parquet --seconds 600 ALTITUDE,feet LATITUDE,degrees
  simwire record --out flight.csv --event Takeoff --event Landing ALTITUDE,feet

--append adds rows only to a file that is empty or has the same columns
(time, then one per datum); any other file is left as it is, with exit code 2.
"""


def add_parser(subparsers: "argparse._SubParsersAction[Parser]") -> None:
    parser = subparsers.add_parser(
        "record",
        help="record values into a CSV, JSON Lines or Parquet file",
        description="Writes one row per data set, with its time (UTC) first, to a CSV file "
        "(.csv) or a JSON Lines file (.jsonl, .ndjson), flushing each row, or to a Parquet "
        "file (.parquet) in row groups. Ctrl-C stops it with every row that arrived in the file.",
        epilog=EXAMPLES,
    )
    parser.add_argument(
        "--out",
        required=True,
        metavar="FILE",
        help="the file to write (replaced unless --append); - for standard output, as CSV",
    )
    parser.add_argument(
        "--format",
        choices=("csv", "jsonl", "parquet"),
        default=None,
        help="the file's format (default: by its extension; parquet needs simwire[parquet])",
    )
    parser.add_argument(
        "--append",
        action="store_true",
        help="add rows to the end of FILE instead of replacing it (it must have the same columns)",
    )
    parser.add_argument(
        "--group-seconds",
        type=GROUP_INTERVAL,
        default=None,
        metavar="S",
        help="Parquet: write a row group at least every S seconds, 0.1 to 3600 (5), or later "
        "while the group is smaller than the footer after it; a killed recorder loses the rows "
        "held",
    )
    parser.add_argument(
        "--event",
        action="append",
        default=[],
        metavar="NAME",
        help="also note this event (repeat it): a row with its name in the column event",
    )
    datums_module.add_argument(parser)
    add_request_options(parser)
    add_run_options(parser)
    add_connection_options(parser)
    parser.set_defaults(run=run)


class Status:
    """One line on a terminal's stderr: rows, rate, time elapsed."""

    def __init__(self, rows: RowFile) -> None:
        self.rows = rows
        self.started = time.monotonic()
        self.live = sys.stderr.isatty()
        self._shown = 0.0

    def elapsed(self) -> float:
        return time.monotonic() - self.started

    def text(self) -> str:
        elapsed = self.elapsed()
        rate = self.rows.rows / elapsed if elapsed > 0 else 0.0
        minutes, seconds = divmod(int(elapsed), 60)
        return "%s, %.1f rows/s, %d:%02d elapsed" % (
            counted(self.rows.rows, "row"),
            rate,
            minutes,
            seconds,
        )

    def update(self, force: bool = False) -> None:
        now = time.monotonic()
        if self.live and (force or now - self._shown >= STATUS_EVERY):
            self._shown = now
            sys.stderr.write("\r%s\x1b[K" % self.text())
            sys.stderr.flush()

    def clear(self) -> None:
        if self.live and self._shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            self._shown = 0.0


def run(options: argparse.Namespace) -> int:
    datums = datums_module.parse_all(options.datums)
    rows = _open(options, datums)
    status = Status(rows)
    notes = Notes("record", before=status.clear)
    show_log(notes.say, options.verbose)
    problem: Optional[str] = None
    code = EXIT_FAILED
    try:
        with Stop(options.seconds) as stop:
            client = connect(
                "simwire record", options, stop, notes.say, reconnect=options.reconnect
            )
            if client is None:
                code = stop.exit_code
            else:
                with client:
                    stop.watch(client)
                    problem = _record(options, client, stop, datums, rows, status, notes)
                code = EXIT_FAILED if problem else stop.exit_code
    finally:
        rows.close()
        status.clear()
    where = "standard output" if options.out == STANDARD_OUTPUT else options.out
    sys.stderr.write("simwire record: %s\n" % summary(problem, rows, where, status.elapsed()))
    return code


def _open(options: argparse.Namespace, datums: List[DatumArg]) -> RowFile:
    """The file the rows go to, in the format asked for or its extension's."""
    form = options.format or recordings.format_of(options.out)
    events = [recordings.EVENT_FIELD] if options.event else []
    if options.event and any(d.field == recordings.EVENT_FIELD for d in datums):
        raise UsageError("with --event the column event holds the events: record that datum apart")
    if form != "parquet":
        if options.group_seconds is not None:
            raise UsageError(
                "--group-seconds takes Parquet files; CSV and JSON Lines keep every row"
            )
        return open_rows(options.out, [d.field for d in datums] + events, options.append, form)
    if options.append:
        raise UsageError("--append takes CSV and JSON Lines files; a Parquet file is written whole")
    if options.out == STANDARD_OUTPUT:
        raise UsageError("--out - takes CSV and JSON Lines; a Parquet file needs a file name")
    from simwire.recordings.parquet import ParquetRows

    try:
        columns = [(d.field, d.name, d.unit, d.type.name) for d in datums]
        if events:
            columns.append((recordings.EVENT_FIELD, "", None, "STRING256"))
        parquet = ParquetRows(options.out, columns, options.group_seconds)
    except recordings.RecordingError as error:
        raise UsageError(str(error))
    except OSError as error:
        raise UsageError("cannot write %s: %s" % (options.out, error.strerror or error))
    return cast(RowFile, parquet)


def summary(problem: Optional[str], rows: RowFile, path: str, elapsed: float) -> str:
    """What the run ends with: what ended it when that was a failure, then
    the rows it wrote."""
    return "%s%s in %s (%.1f s)" % (
        problem + "; " if problem else "",
        counted(rows.rows, "row"),
        path,
        elapsed,
    )


def _record(
    options: argparse.Namespace,
    client: simwire.Client,
    stop: Stop,
    datums: List[DatumArg],
    rows: RowFile,
    status: Status,
    notes: Notes,
) -> Optional[str]:
    """Writes rows until a stop; returns what ended it when that was a failure."""
    try:
        rows.begin()
    except OSError as error:
        return "cannot write %s: %s" % (options.out, error.strerror or error)
    data_set = datums_module.declare(client, datums)
    client.request(
        data_set, object_id=options.object_id, period=options.period, changed=options.changed
    )
    for name in options.event:
        client.subscribe(name)
    row = Row(len(datums), bool(options.event))
    status.update(force=True)
    link = LinkWatch(client, notes.say)
    while not stop.stopped:
        try:
            item = client.receive(timeout=stop.wait_for())
        except simwire.ConnectionLost as error:
            return str(error)
        if isinstance(item, (simwire.Data, simwire.Event)):
            try:
                rows.write(time.time(), row.of(item))
            except OSError as error:
                return "cannot write %s: %s" % (options.out, error.strerror or error)
        elif isinstance(item, simwire.Refused):
            return refused_text(item)
        elif isinstance(item, simwire.Reconnected):
            link.reconnected()
        elif isinstance(item, simwire.Quit) and not options.reconnect:
            return "the simulator quit"
        elif isinstance(item, simwire.Quit):
            link.quit()
        elif options.reconnect:
            link.check()
        status.update()
    try:
        _drain(client, rows, row)
    except OSError as error:
        return "cannot write %s: %s" % (options.out, error.strerror or error)
    return None


class Row:
    """The cells of a row: a data set's values, or an event's name in the
    column event (when events are noted) with the values left empty."""

    def __init__(self, values: int, events: bool) -> None:
        self._values = values
        self._events = events

    def of(self, item: Any) -> List[Any]:
        if isinstance(item, simwire.Event):
            return [None] * self._values + [item.name]
        return list(item.values) + ([None] if self._events else [])


def _drain(client: simwire.Client, rows: RowFile, row: Row) -> None:
    """Writes the data sets that arrived before the stop."""
    end = time.monotonic() + DRAIN_LIMIT
    while time.monotonic() < end:
        try:
            item = client.receive(timeout=0)
        except simwire.ConnectionLost:
            return
        if item is None:
            return
        if isinstance(item, (simwire.Data, simwire.Event)):
            rows.write(time.time(), row.of(item))
