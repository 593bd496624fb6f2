"""The ``simwire`` command: the parser of its subcommands and their exit codes."""

import argparse
import sys
from typing import List, Optional

import simwire

from .._output import discard_output, reader_gone
from . import aliases, bridge, doctor, events, record, report, view, watch
from .common import (
    EXIT_FAILED,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_USAGE,
    Failure,
    Parser,
    UsageError,
)

PROG = "simwire"

EPILOG = """
examples:
  simwire doctor
  simwire watch ALTITUDE,feet "INDICATED AIRSPEED,knots"
  simwire record --out circuit.csv --seconds 60 ALTITUDE,feet
  simwire events Pause Takeoff Landing
  simwire standin --help

Exit codes: %d when the run ended as asked, %d when it failed (no simulator, a
lost connection, a refusal), %d for a bad command line, %d after Ctrl-C.
`simwire COMMAND --help` shows a command's options and examples.
""" % (EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED)


def parser() -> argparse.ArgumentParser:
    """The whole command line."""
    top = Parser(
        prog=PROG, description="Tools around a simulator that speaks SimWire.", epilog=EPILOG
    )
    top.add_argument("--version", action="version", version="%s %s" % (PROG, simwire.__version__))
    subparsers = top.add_subparsers(
        title="commands", dest="command", metavar="COMMAND", parser_class=Parser
    )
    subparsers.required = True
    doctor.add_parser(subparsers)
    watch.add_parser(subparsers)
    record.add_parser(subparsers)
    events.add_parser(subparsers)
    view.add_parser(subparsers)
    bridge.add_parser(subparsers)
    report.add_parser(subparsers)
    aliases.add_parsers(subparsers)
    return top


def main(argv: Optional[List[str]] = None) -> int:
    """Runs one subcommand; returns its exit code."""
    args = sys.argv[1:] if argv is None else list(argv)
    if args and args[0] in aliases.RUNNERS:
        return aliases.run(args[0], args[1:])
    options = parser().parse_args(args)
    prefix = "%s %s" % (PROG, options.command)
    try:
        return int(options.run(options))
    except UsageError as error:
        sys.stderr.write("%s: %s\n" % (prefix, error))
        return EXIT_USAGE
    except Failure as error:
        sys.stderr.write("%s: %s\n" % (prefix, error))
        return EXIT_FAILED
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError as error:
        if not reader_gone():  # a peer's socket, not our output: a failure
            sys.stderr.write("%s: %s\n" % (prefix, error))
            return EXIT_FAILED
        # The reader of the output went away: nothing to say.
        discard_output()
        return EXIT_OK
