"""Showing the demo's messages: a live table redrawn in place on a terminal,
plain lines anywhere else (a pipe, a file, a test)."""

import shutil
import sys
import textwrap
import time
from typing import Any, List, Optional, Sequence, TextIO

from .dataset import Datum, show

_HOME_AND_CLEAR = "\x1b[H\x1b[J"
_HIDE_CURSOR = "\x1b[?25l"
_SHOW_CURSOR = "\x1b[?25h"
EVENT_LINES = 8


def _clock() -> str:
    return time.strftime("%H:%M:%S")


class Display:
    """What the demo shows its messages on."""

    def start(self, title: str, datums: Sequence[Datum]) -> None:
        """Before the first message."""

    def say(self, text: str) -> None:
        """A note of the demo's own."""

    def data(self, number: int, values_: Sequence[Any]) -> None:
        """The values of the data set numbered ``number``."""

    def event(self, text: str) -> None:
        """An event."""

    def exception(self, text: str) -> None:
        """A refused request."""

    def stop(self) -> None:
        """After the last message."""


class PlainLines(Display):
    """One line per data set, event or exception."""

    def __init__(self, out: Optional[TextIO] = None) -> None:
        self.out = out or sys.stdout
        self._datums: Sequence[Datum] = []

    def start(self, title: str, datums: Sequence[Datum]) -> None:
        self._datums = datums

    def say(self, text: str) -> None:
        self.out.write("simwire demo: %s\n" % text)
        self.out.flush()

    def data(self, number: int, values_: Sequence[Any]) -> None:
        cells = ["%s=%s" % (d.name, show(d, v)) for d, v in zip(self._datums, values_)]
        self.out.write("data %d: %s\n" % (number, " | ".join(cells)))
        self.out.flush()

    def event(self, text: str) -> None:
        self.out.write("event: %s\n" % text)
        self.out.flush()

    def exception(self, text: str) -> None:
        self.out.write("exception: %s\n" % text)
        self.out.flush()

    def stop(self) -> None:
        pass


class LiveTable(Display):
    """The values as a table and the latest events under it, redrawn in
    place whenever something arrives."""

    def __init__(self, out: Optional[TextIO] = None) -> None:
        self.out = out or sys.stdout
        self._title = ""
        self._datums: Sequence[Datum] = []
        self._values: Optional[Sequence[Any]] = None
        self._number = 0
        self._log: List[str] = []
        self._notes: List[str] = []
        self._stopped = False

    def start(self, title: str, datums: Sequence[Datum]) -> None:
        self._title = title
        self._datums = datums
        if sys.platform == "win32":
            import os

            os.system("")  # lets the console take the escape sequences
        self.out.write(_HIDE_CURSOR)
        self._draw()

    def say(self, text: str) -> None:
        if self._stopped:
            self.out.write("simwire demo: %s\n" % text)
            self.out.flush()
            return
        self._notes.append(text)
        self._draw()

    def data(self, number: int, values_: Sequence[Any]) -> None:
        self._number, self._values = number, values_
        self._draw()

    def event(self, text: str) -> None:
        self._log.append("%s  %s" % (_clock(), text))
        self._draw()

    def exception(self, text: str) -> None:
        self._log.append("%s  EXCEPTION %s" % (_clock(), text))
        self._draw()

    def stop(self) -> None:
        self._stopped = True
        self._draw()
        self.out.write(_SHOW_CURSOR)
        self.out.flush()

    def _draw(self) -> None:
        width = max(shutil.get_terminal_size().columns - 1, 20)
        lines = [self._title, ""]
        for note in self._notes[-3:]:
            lines.extend(textwrap.wrap(note, width, subsequent_indent="  "))
        if self._values is None:
            lines.append("waiting for the first data set...")
        else:
            lines.append("data set %d at %s:" % (self._number, _clock()))
            name_width = max(len(d.name) for d in self._datums)
            for datum, value in zip(self._datums, self._values):
                lines.append("  %-*s  %s" % (name_width, datum.name, show(datum, value)))
        lines += ["", "events and exceptions (latest last):"]
        lines.extend("  " + entry for entry in self._log[-EVENT_LINES:])
        if not self._log:
            lines.append("  none yet")
        if not self._stopped:
            lines += ["", "Ctrl-C stops."]
        self.out.write(_HOME_AND_CLEAR + "\n".join(line[:width] for line in lines) + "\n")
        self.out.flush()
