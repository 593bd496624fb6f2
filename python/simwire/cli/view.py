"""``simwire view [DATUM...]``: a local web page with live values, charts,
the track and events, over a WebSocket stream other programs can read."""

import argparse
import importlib.util
import sys

from simwire import PERIOD

from .. import _ranges as numbers
from . import datums as datums_module
from .common import (
    Parser,
    UsageError,
    add_connection_options,
    add_run_options,
    period,
    show_log,
)

#: What ``simwire view`` says when the web server's package is missing.
INSTALL_HINT = (
    "the view needs the optional web server: pip install 'simwire[view]' "
    "(CPython 3.7 or later; it brings aiohttp)"
)


#: An argparse type: a TCP port, 0 (a free one) to 65535.
port = numbers.PORT


def add_parser(subparsers: "argparse._SubParsersAction[Parser]") -> None:
    from simwire.view.run import DEFAULT_PORT  # light: no web server imported

    parser = subparsers.add_parser(
        "view",
        help="a live page in the browser: values, charts, track, events",
        description="Serves a local web page with the datums' live values, a chart per "
        "number, the track and the events, and the WebSocket stream under it "
        "(/stream); prints its URL and opens the browser. Ctrl-C stops it.",
    )
    parser.add_argument(
        "datums",
        nargs="*",
        metavar="DATUM[,UNIT[,TYPE]]",
        help="a datum to show (default: position, altitude, speeds, heading, on-ground, "
        "as the demo shows)",
    )
    parser.add_argument(
        "--event",
        action="append",
        default=None,
        metavar="NAME",
        help="an event for the log (repeat it; default: the demo's events)",
    )
    parser.add_argument(
        "--standin",
        action="store_true",
        help="start the stand-in simulator when no simulator is reachable",
    )
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        help="the address to listen on (127.0.0.1 by default; any other requires the "
        "token printed in the URL)",
    )
    parser.add_argument(
        "--port",
        type=port,
        default=DEFAULT_PORT,
        help="the port to listen on (%d by default; 0: a free one)" % DEFAULT_PORT,
    )
    parser.add_argument("--no-browser", action="store_true", help="do not open the browser")
    parser.add_argument(
        "--period",
        type=period,
        default=PERIOD.SIM_FRAME,
        metavar="PERIOD",
        help="how often the values come: SIM_FRAME (the default), VISUAL_FRAME or SECOND",
    )
    add_run_options(parser, reconnect=False)
    add_connection_options(parser)
    parser.set_defaults(run=run)


def run(options: argparse.Namespace) -> int:
    if importlib.util.find_spec("aiohttp") is None:
        raise UsageError(INSTALL_HINT)
    from simwire.view import run as view_run
    from simwire.view.session import DatumChoice

    from . import defaults as dataset

    if options.datums:
        chosen = [
            DatumChoice(d.name, d.unit, d.type) for d in datums_module.parse_all(options.datums)
        ]
    else:
        chosen = [DatumChoice(d.name, d.unit or None, d.datatype) for d in dataset.DEFAULT_DATUMS]
    events = options.event or list(dataset.DEFAULT_EVENTS)
    for name in events:
        if not name.strip():
            raise UsageError("an event name is empty")

    def say(text: str) -> None:
        sys.stderr.write("simwire view: %s\n" % text)
        sys.stderr.flush()

    show_log(say, options.verbose)
    try:
        return view_run.run(
            chosen,
            events,
            options.host,
            options.port,
            options.period,
            not options.no_browser,
            options.standin,
            options.seconds,
            options.config_index,
            options.timeout,
            say,
            lambda url: view_run.stdout_line("simwire view: the page is at %s" % url),
        )
    except OSError as problem:
        from .common import Failure

        raise Failure(str(problem))
