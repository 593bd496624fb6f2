"""``simwire events NAME...``: system events, one line each as they come."""

import argparse
import sys
from typing import Set

import simwire
from simwire.datasets import encode_text

from .common import (
    EXIT_FAILED,
    Failure,
    LinkWatch,
    Notes,
    Parser,
    Stop,
    UsageError,
    add_connection_options,
    add_run_options,
    clock,
    refused_text,
    run_connected,
    show_log,
)

EXAMPLES = """
examples:
  simwire events Pause Takeoff Landing
  simwire events --seconds 5 Second
  simwire events --reconnect Leg
"""


def add_parser(subparsers: "argparse._SubParsersAction[Parser]") -> None:
    parser = subparsers.add_parser(
        "events",
        help="print system events as they come",
        description="Subscribes to the named system events and prints one line per event: "
        "the time, the name and the value that came with it. Ctrl-C stops it.",
        epilog=EXAMPLES,
    )
    parser.add_argument(
        "names",
        nargs="+",
        metavar="NAME",
        help="a system event, for example Pause, Frame or Second",
    )
    add_run_options(parser)
    add_connection_options(parser)
    parser.set_defaults(run=run)


def run(options: argparse.Namespace) -> int:
    for name in options.names:
        if not name:
            raise UsageError("an event name is empty")
        try:
            encode_text(name, "the event name")
        except ValueError as error:
            raise UsageError(str(error))
    notes = Notes("events")
    show_log(notes.say, options.verbose)
    return run_connected(
        "simwire events",
        options,
        notes.say,
        lambda client, stop: _run(options, client, stop, notes),
    )


def _run(options: argparse.Namespace, client: simwire.Client, stop: Stop, notes: Notes) -> int:
    link = LinkWatch(client, notes.say)
    subscriptions = {client.subscribe(name) for name in options.names}
    refused: Set[object] = set()
    while not stop.stopped:
        try:
            item = client.receive(timeout=stop.wait_for())
        except simwire.ConnectionLost as error:
            raise Failure(str(error))
        if isinstance(item, simwire.Event):
            sys.stdout.write("%s %s %d\n" % (clock(), item.name, item.data))
            sys.stdout.flush()
        elif isinstance(item, simwire.Refused):
            notes.say(refused_text(item))
            refused.add(item.source)
            if subscriptions <= refused:
                return EXIT_FAILED
        elif isinstance(item, simwire.Reconnected):
            link.reconnected()
        elif isinstance(item, simwire.Quit) and not options.reconnect:
            raise Failure("the simulator quit")
        elif isinstance(item, simwire.Quit):
            link.quit()
        elif options.reconnect:
            link.check()
    return stop.exit_code
