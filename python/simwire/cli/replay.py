"""``simwire replay FILE``: the stand-in serving a recording as live data
(the stand-in's own command line, with the recording as its argument)."""

from typing import List


def main(argv: List[str]) -> int:
    # The stand-in's modules are loaded only by commands that start one.
    from simwire.standin.__main__ import main as standin_main

    return standin_main(argv, replay_command=True)
