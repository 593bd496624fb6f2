"""Run-time control of a running stand-in: one command per line.

The command line of the stand-in reads these from its standard input when
that is a terminal or a pipe, so that a person or a test can drive it::

    pause                  pause the simulation (Pause 1, Paused)
    resume                 let it run again (Pause 0, Unpaused)
    event NAME [DATA]      fire an event now to its subscribers
    events                 list the events it knows
    clients                list the connected clients
    drop N|all             end client N's connection in order
    fault ACTION N|all     take a fault action (drop, reset, oversize, undersize)
    quit                   stop the stand-in
    help                   this list

Each command is answered with one line: ``ok: ...`` or ``error: ...``.
"""

import shlex
from typing import Callable, Dict, List, NamedTuple, Optional

from .._error_root import Error
from .._plural import counted
from .faults import ACTIONS
from .session import Session
from .simulator import Simulator

HELP = """commands:
  pause                  pause the simulation (Pause 1, Paused)
  resume                 let it run again (Pause 0, Unpaused)
  event NAME [DATA]      fire an event now to its subscribers
  events                 list the events it knows
  clients                list the connected clients
  drop N|all             end client N's connection in order
  fault ACTION N|all     take a fault action: %s
  quit                   stop the stand-in
  help                   this list""" % ", ".join(ACTIONS)


class Reply(NamedTuple):
    """The answer to one command, and whether the stand-in is to stop."""

    text: str
    quit: bool = False


class CommandError(Error, ValueError):
    """A command that cannot be carried out; the text says why."""


def _number(text: str, what: str, limit: int = 0xFFFFFFFF) -> int:
    if not text.isdigit() or int(text) > limit:
        raise CommandError("%s is a number from 0 to %d, not %r" % (what, limit, text))
    return int(text)


class Controller:
    """Carries out commands on a simulator."""

    def __init__(self, simulator: Simulator) -> None:
        self.simulator = simulator
        self._commands: Dict[str, Callable[[List[str]], Reply]] = {
            "pause": self._pause,
            "resume": self._resume,
            "event": self._event,
            "events": self._events,
            "clients": self._clients,
            "drop": self._drop,
            "fault": self._fault,
            "quit": self._quit,
            "help": self._help,
        }

    def execute(self, line: str) -> Optional[Reply]:
        """The reply to one command line; None for an empty line."""
        try:
            words = shlex.split(line)
        except ValueError as error:
            return Reply("error: %s" % error)
        if not words:
            return None
        command = self._commands.get(words[0].lower())
        if command is None:
            return Reply("error: unknown command %r; try help" % words[0])
        try:
            return command(words[1:])
        except CommandError as error:
            return Reply("error: %s" % error)

    @staticmethod
    def _arguments(words: List[str], least: int, most: int, usage: str) -> None:
        if not least <= len(words) <= most:
            raise CommandError("usage: %s" % usage)

    def _pause(self, words: List[str]) -> Reply:
        self._arguments(words, 0, 0, "pause")
        if self.simulator.paused:
            return Reply("ok: already paused")
        self.simulator.pause()
        return Reply("ok: paused")

    def _resume(self, words: List[str]) -> Reply:
        self._arguments(words, 0, 0, "resume")
        if not self.simulator.paused:
            return Reply("ok: already running")
        self.simulator.resume()
        return Reply("ok: running")

    def _event(self, words: List[str]) -> Reply:
        self._arguments(words, 1, 2, "event NAME [DATA]")
        data = _number(words[1], "DATA") if len(words) > 1 else None
        try:
            count = self.simulator.fire_event(words[0], data)
        except ValueError as error:
            raise CommandError(str(error))
        return Reply("ok: %s fired to %s" % (words[0], counted(count, "client")))

    def _events(self, words: List[str]) -> Reply:
        self._arguments(words, 0, 0, "events")
        return Reply("ok: " + ", ".join(self.simulator.scenario.event_names()))

    def _clients(self, words: List[str]) -> Reply:
        self._arguments(words, 0, 0, "clients")
        sessions = self.simulator.sessions
        if not sessions:
            return Reply("ok: no clients")
        return Reply("ok: " + "; ".join(session.describe() for session in sessions))

    def _targets(self, which: str) -> List[Session]:
        if which.lower() == "all":
            return self.simulator.sessions
        session = self.simulator.session(_number(which, "the client"))
        if session is None:
            raise CommandError("no client %s" % which)
        return [session]

    def _drop(self, words: List[str]) -> Reply:
        self._arguments(words, 1, 1, "drop N|all")
        return self._take("drop", words[0])

    def _fault(self, words: List[str]) -> Reply:
        self._arguments(words, 2, 2, "fault ACTION N|all")
        if words[0] not in ACTIONS:
            raise CommandError("unknown fault %r (known: %s)" % (words[0], ", ".join(ACTIONS)))
        return self._take(words[0], words[1])

    def _take(self, action: str, which: str) -> Reply:
        targets = self._targets(which)
        for session in targets:
            self.simulator.inject(action, session)
        return Reply("ok: %s for %s" % (action, counted(len(targets), "client")))

    def _quit(self, words: List[str]) -> Reply:
        self._arguments(words, 0, 0, "quit")
        return Reply("ok: stopping", quit=True)

    def _help(self, words: List[str]) -> Reply:
        return Reply(HELP)
