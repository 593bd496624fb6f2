"""The ``simwire`` command: the parser of its subcommands and their exit codes."""

import argparse
import os
import sys
from typing import List, Optional

from . import aliases, doctor, events, record, view, watch
from .common import EXIT_FAILED, EXIT_USAGE, Failure, Parser, UsageError

PROG = "simwire"


def parser() -> argparse.ArgumentParser:
    """The whole command line."""
    top = Parser(prog=PROG, description="Tools around a simulator that speaks SimWire.")
    subparsers = top.add_subparsers(
        title="commands", dest="command", metavar="COMMAND", parser_class=Parser
    )
    subparsers.required = True
    doctor.add_parser(subparsers)
    watch.add_parser(subparsers)
    record.add_parser(subparsers)
    events.add_parser(subparsers)
    view.add_parser(subparsers)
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
        return 130
    except BrokenPipeError:
        # The reader went away (``simwire watch ... | head``): nothing to say,
        # and nothing left for the interpreter to flush at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
