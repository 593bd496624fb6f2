"""Showing the demo's messages: a live table redrawn in place on a terminal,
plain lines anywhere else (a pipe, a file, a test)."""

import shutil
import sys
import textwrap
import time

from .dataset import show

_HOME_AND_CLEAR = "\x1b[H\x1b[J"
_HIDE_CURSOR = "\x1b[?25l"
_SHOW_CURSOR = "\x1b[?25h"
EVENT_LINES = 8


def _clock():
    return time.strftime("%H:%M:%S")


class PlainLines:
    """One line per data set, event or exception."""

    def __init__(self, out=None):
        self.out = out or sys.stdout

    def start(self, title, datums):
        self._datums = datums

    def say(self, text):
        self.out.write("simwire demo: %s\n" % text)
        self.out.flush()

    def data(self, number, values_):
        cells = ["%s=%s" % (d.name, show(d, v)) for d, v in zip(self._datums, values_)]
        self.out.write("data %d: %s\n" % (number, " | ".join(cells)))
        self.out.flush()

    def event(self, text):
        self.out.write("event: %s\n" % text)
        self.out.flush()

    def exception(self, text):
        self.out.write("exception: %s\n" % text)
        self.out.flush()

    def stop(self):
        pass


class LiveTable:
    """The values as a table and the latest events under it, redrawn in
    place whenever something arrives."""

    def __init__(self, out=None):
        self.out = out or sys.stdout
        self._title = ""
        self._datums = []
        self._values = None
        self._number = 0
        self._log = []
        self._notes = []
        self._stopped = False

    def start(self, title, datums):
        self._title = title
        self._datums = datums
        if sys.platform == "win32":
            import os
            os.system("")  # lets the console take the escape sequences
        self.out.write(_HIDE_CURSOR)
        self._draw()

    def say(self, text):
        if self._stopped:
            self.out.write("simwire demo: %s\n" % text)
            self.out.flush()
            return
        self._notes.append(text)
        self._draw()

    def data(self, number, values_):
        self._number, self._values = number, values_
        self._draw()

    def event(self, text):
        self._log.append("%s  %s" % (_clock(), text))
        self._draw()

    def exception(self, text):
        self._log.append("%s  EXCEPTION %s" % (_clock(), text))
        self._draw()

    def stop(self):
        self._stopped = True
        self._draw()
        self.out.write(_SHOW_CURSOR)
        self.out.flush()

    def _draw(self):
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
