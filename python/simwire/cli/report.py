"""``simwire report FILE -o report.html``: a recording as one self-contained
page: the track, altitude and speed, a chart per number, the events and a
summary."""

import argparse
import os
import sys
import tempfile
import time

from simwire import recordings

from .common import EXIT_OK, Parser, UsageError

EXAMPLES = """
examples:
  simwire report flight.csv -o flight.html
  simwire report flight.parquet            # writes flight.html

The page needs nothing but a browser: it makes no request of its own. A file
that is no recording ends the command with exit code 2 and writes nothing.
"""


def add_parser(subparsers: "argparse._SubParsersAction[Parser]") -> None:
    parser = subparsers.add_parser(
        "report",
        help="write a recording's flight report as one HTML page",
        description="Reads a recording of simwire record (CSV, JSON Lines, Parquet) and "
        "writes one self-contained HTML page: the track, the altitude and speed over time, "
        "a chart per recorded number, the events and a summary.",
        epilog=EXAMPLES,
    )
    parser.add_argument("recording", metavar="FILE", help="the recording")
    parser.add_argument(
        "-o",
        "--out",
        default=None,
        metavar="PAGE",
        help="the page to write (default: FILE with the extension .html)",
    )
    parser.set_defaults(run=run)


def run(options: argparse.Namespace) -> int:
    from simwire.report import page

    out = options.out or os.path.splitext(options.recording)[0] + ".html"
    if os.path.abspath(out) == os.path.abspath(options.recording):
        raise UsageError("the page would replace the recording %s; give -o" % out)
    began = time.monotonic()
    try:
        recording = recordings.read(options.recording)
    except recordings.RecordingError as error:
        raise UsageError(str(error))
    if recording.note:
        sys.stderr.write("simwire report: %s\n" % recording.note)
    text = page(recording)
    _write(out, text)
    sys.stderr.write(
        "simwire report: %s (%.0f kB) from %d rows in %.1f s\n"
        % (out, len(text.encode("utf-8")) / 1000, recording.rows, time.monotonic() - began)
    )
    return EXIT_OK


def _write(path: str, text: str) -> None:
    """Writes the page whole or not at all: beside it first, then renamed
    over it."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        handle, temporary = tempfile.mkstemp(prefix=".report-", suffix=".html", dir=folder)
    except OSError as error:
        raise UsageError("cannot write %s: %s" % (path, error.strerror or error))
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as file:
            file.write(text)
        mask = os.umask(0o022)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, path)
    except OSError as error:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise UsageError("cannot write %s: %s" % (path, error.strerror or error))
