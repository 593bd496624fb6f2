"""``simwire watch DATUM...``: live values, redrawn in place on a terminal,
one line per data set anywhere else."""

import argparse
import shutil
import sys
from typing import Any, Optional, Sequence, TextIO

import simwire

from . import datums as datums_module
from .common import (
    Failure,
    LinkWatch,
    Parser,
    Stop,
    add_connection_options,
    add_request_options,
    add_run_options,
    clock,
    refused_text,
    run_connected,
    show_log,
)
from .datums import DatumArg
from .show import value_text, with_unit

_UP_AND_CLEAR = "\x1b[%dF\x1b[J"  # to the start of a line N lines up, clear below


EXAMPLES = """
examples:
  simwire watch ALTITUDE,feet "INDICATED AIRSPEED,knots" "CIRCUIT LEG NAME,,STRING32"
  simwire watch --period SIM_FRAME --seconds 10 --plain HEADING,degrees
  simwire watch --object-id 2 --reconnect TITLE,,STRING64
"""


def add_parser(subparsers: "argparse._SubParsersAction[Parser]") -> None:
    parser = subparsers.add_parser(
        "watch",
        help="show live values",
        description="Shows the values of the datums as they come, redrawn in place on a "
        "terminal, one line per data set otherwise. Ctrl-C stops it.",
        epilog=EXAMPLES,
    )
    datums_module.add_argument(parser)
    add_request_options(parser)
    add_run_options(parser)
    add_connection_options(parser)
    parser.add_argument(
        "--plain", action="store_true", help="print one line per data set even on a terminal"
    )
    parser.set_defaults(run=run)


class Lines:
    """One line per data set: the time, then NAME=VALUE for each datum."""

    def __init__(self, datums: Sequence[DatumArg], out: TextIO) -> None:
        self.datums = datums
        self.out = out

    def values(self, values: Sequence[Any]) -> None:
        cells = ["%s=%s" % (d.name, with_unit(d, v)) for d, v in zip(self.datums, values)]
        self.out.write("%s %s\n" % (clock(), "  ".join(cells)))
        self.out.flush()

    def note(self, text: str) -> None:
        self.out.write("%s %s\n" % (clock(), text))
        self.out.flush()

    def close(self) -> None:
        pass


class Table(Lines):
    """The values as a table, redrawn in place; notes stay above it."""

    def __init__(self, datums: Sequence[DatumArg], out: TextIO) -> None:
        super().__init__(datums, out)
        self._drawn = 0
        self._last: Optional[Sequence[Any]] = None
        self._time = ""
        if sys.platform == "win32":
            import os

            os.system("")  # lets the console take escape sequences
        self._draw()

    def _draw(self) -> None:
        width = max(len(d.name) for d in self.datums)
        lines = ["values at %s" % self._time if self._last else "waiting for values..."]
        for index, datum in enumerate(self.datums):
            value = "" if self._last is None else value_text(self._last[index])
            unit = datum.unit if datum.unit and self._last is not None else ""
            lines.append("  %-*s  %s %s" % (width, datum.name, value, unit))
        # A line wider than the terminal would wrap and the next redraw
        # would go back up too few lines.
        columns = max(shutil.get_terminal_size().columns - 1, 20)
        self._clear()
        self.out.write("".join(line.rstrip()[:columns] + "\n" for line in lines))
        self.out.flush()
        self._drawn = len(lines)

    def _clear(self) -> None:
        if self._drawn:
            self.out.write(_UP_AND_CLEAR % self._drawn)
        self._drawn = 0

    def values(self, values: Sequence[Any]) -> None:
        self._last, self._time = values, clock()
        self._draw()

    def note(self, text: str) -> None:
        self._clear()
        super().note(text)
        self._draw()

    def close(self) -> None:
        self.out.flush()


def run(options: argparse.Namespace) -> int:
    datums = datums_module.parse_all(options.datums)
    live = sys.stdout.isatty() and not options.plain
    display = Table(datums, sys.stdout) if live else Lines(datums, sys.stdout)
    show_log(display.note, options.verbose)
    return run_connected(
        "simwire watch",
        options,
        display.note,
        lambda client, stop: _run(options, client, stop, display),
    )


def _run(options: argparse.Namespace, client: simwire.Client, stop: Stop, display: Lines) -> int:
    data_set = datums_module.declare(client, display.datums)
    client.request(
        data_set, object_id=options.object_id, period=options.period, changed=options.changed
    )
    link = LinkWatch(client, display.note)
    while not stop.stopped:
        try:
            item = client.receive(timeout=stop.wait_for())
        except simwire.ConnectionLost as error:
            raise Failure(str(error))
        if isinstance(item, simwire.Data):
            display.values(item.values)
        elif isinstance(item, simwire.Refused):
            raise Failure(refused_text(item))
        elif isinstance(item, simwire.Reconnected):
            link.reconnected()
        elif isinstance(item, simwire.Quit) and not options.reconnect:
            raise Failure("the simulator quit")
        elif isinstance(item, simwire.Quit):
            link.quit()
        elif options.reconnect:
            link.check()
    display.close()
    return stop.exit_code
