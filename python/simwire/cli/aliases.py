"""``simwire standin`` and ``simwire demo``: the stand-in simulator and the
demo, with their own command lines passed through."""

import argparse
import importlib
from typing import Any, Callable, Dict, List

from .common import Parser

ALIASES = {
    "standin": "run the stand-in simulator (python -m simwire.standin; --help for its options)",
    "demo": "run the demo (python -m simwire.demo; --help for its options)",
    "replay": "serve a recording as live data (the stand-in; --help for its options)",
}


def _exit_code(code: Any) -> int:
    return 0 if code is None else int(code)


def _runner(module: str) -> Callable[[List[str]], int]:
    def run(argv: List[str]) -> int:
        main: Callable[..., Any] = getattr(importlib.import_module(module), "main")
        return _exit_code(main(argv))

    return run


RUNNERS: Dict[str, Callable[[List[str]], int]] = {
    "standin": _runner("simwire.standin.__main__"),
    "demo": _runner("simwire.demo.__main__"),
    "replay": _runner("simwire.cli.replay"),
}


def add_parsers(subparsers: "argparse._SubParsersAction[Parser]") -> None:
    """Lists the aliases in ``simwire --help``; ``main`` runs them before parsing."""
    for name, text in ALIASES.items():
        subparsers.add_parser(name, help=text, add_help=False)


def run(name: str, argv: List[str]) -> int:
    """Runs the alias ``name`` with its arguments."""
    return RUNNERS[name](argv)
