"""python -m simwire.demo [--seconds N] [--standin] [--datum NAME,UNIT,TYPE ...]
[--event NAME ...] [--plain | --view]"""

import argparse
import sys
from typing import List, Optional

from simwire._ranges import RUN_SECONDS
from simwire.cli import datums as command_line_datums
from simwire.cli.common import Parser, UsageError

from .._help import HelpFormatter
from .._output import discard_output, reader_gone
from . import dataset
from .display import Display, LiveTable, PlainLines
from .run import Demo

EXAMPLES = """
examples:
  python -m simwire.demo                          # a simulator if one runs, else the stand-in
  python -m simwire.demo --standin --seconds 10
  python -m simwire.demo --datum ALTITUDE,feet --datum "CIRCUIT LEG NAME,,STRING32" --event Leg

(`simwire demo` takes the same arguments.)
"""


def parser() -> argparse.ArgumentParser:
    p = Parser(
        prog="python -m simwire.demo",
        description="Shows live values and events from a simulator, or from the stand-in "
        "simulator when none is reachable. Ctrl-C stops it.",
        epilog=EXAMPLES,
        formatter_class=HelpFormatter,
    )
    p.add_argument(
        "--seconds",
        type=RUN_SECONDS,
        default=None,
        help="stop by itself after this many seconds",
    )
    p.add_argument(
        "--standin",
        action="store_true",
        help="start the stand-in even when a simulator is reachable",
    )
    p.add_argument(
        "--datum",
        action="append",
        default=None,
        metavar="NAME[,UNIT[,TYPE]]",
        help="a datum to show instead of the default data set (repeat it); "
        "TYPE is one of %s, FLOAT64 by default" % ", ".join(command_line_datums.TYPE_NAMES),
    )
    p.add_argument(
        "--event",
        action="append",
        default=None,
        metavar="NAME",
        help="an event to subscribe to instead of the defaults (repeat it)",
    )
    p.add_argument("--plain", action="store_true", help="print plain lines even on a terminal")
    p.add_argument(
        "--view",
        action="store_true",
        help="show it all on a page in the browser instead (simwire view; needs simwire[view])",
    )
    return p


def _view(options: argparse.Namespace) -> int:
    """The same data set and events on the view's page, with the stand-in
    when no simulator is reachable."""
    from simwire.cli.main import main as command

    arguments = ["view", "--standin"] + list(options.datum or [])
    for name in options.event or []:
        arguments += ["--event", name]
    if options.seconds is not None:
        arguments += ["--seconds", repr(options.seconds)]
    return command(arguments)


def main(argv: Optional[List[str]] = None) -> int:
    options = parser().parse_args(argv)
    try:
        datums = (
            [dataset.from_command_line(command_line_datums.parse(text)) for text in options.datum]
            if options.datum
            else dataset.DEFAULT_DATUMS
        )
    except UsageError as error:
        parser().error("--datum: %s" % error)
    if options.view:
        return _view(options)
    events = options.event or dataset.DEFAULT_EVENTS
    live = sys.stdout.isatty() and not options.plain
    display: Display = LiveTable() if live else PlainLines()
    try:
        return Demo(display, datums, events, options.seconds, options.standin).run()
    except BrokenPipeError:
        # The reader of the output went away (``| head``): it took what it
        # wanted, as with any filter.
        if not reader_gone():
            raise
        discard_output()
        return 0


if __name__ == "__main__":
    sys.exit(main())
