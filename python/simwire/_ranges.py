"""Numbers typed on a command line: each option takes a stated range, and a
value outside it (or none at all: ``nan``, ``inf``, 5,000 digits) is refused
in one sentence that names the option and its range, never a traceback.

``Bounded`` is an argparse type; the parser puts the option's name in front
of its complaint: ``--timeout takes a number of seconds above 0 and at most
86400, not '1e10'``.
"""

import argparse
import math
from typing import Optional, Union

Number = Union[int, float]

#: Characters of a refused value that its message repeats.
SHOWN_LIMIT = 24
#: Characters a number may have at all: more is refused before any
#: conversion, whose cost grows with the digits (and which Python 3.11+
#: refuses past 4,300 digits with an error of its own).
TEXT_LIMIT = 64

#: The longest wait a time-out takes: a day.
MAX_TIMEOUT = 86400.0
#: The longest run ``--seconds`` takes: a year.
MAX_RUN_SECONDS = 365 * 86400.0
#: The largest unsigned 32-bit number.
U32_MAX = 0xFFFFFFFF


def shown(text: str) -> str:
    """A value as a message repeats it: quoted, and cut when long."""
    if len(text) > SHOWN_LIMIT:
        return repr(text[:SHOWN_LIMIT]) + " (%d characters)" % len(text)
    return repr(text)


def _figure(value: Number) -> str:
    if isinstance(value, int) or (value == int(value) and abs(value) < 1e16):
        return "%d" % value
    return "%g" % value


class Bounded:
    """An argparse type: a number from ``low`` to ``high``.

    ``whole`` takes integers only (``base`` 0 also takes ``0x`` and ``0o``
    forms); ``above`` makes ``low`` itself out of range (``above 0``).
    ``what`` names the quantity: "a number of seconds", "a port".
    """

    def __init__(
        self,
        what: str,
        low: Number,
        high: Number,
        whole: bool = False,
        above: bool = False,
        base: int = 10,
    ) -> None:
        self.what = what
        self.low = low
        self.high = high
        self.whole = whole
        self.above = above
        self.base = base
        # argparse names the type in some of its own messages.
        self.__name__ = what

    @property
    def range(self) -> str:
        """The range in words: "from 1 to 65535", "above 0 and at most 86400"."""
        if self.above:
            return "above %s and at most %s" % (_figure(self.low), _figure(self.high))
        return "from %s to %s" % (_figure(self.low), _figure(self.high))

    def refusal(self, text: str) -> argparse.ArgumentTypeError:
        return argparse.ArgumentTypeError(
            "takes %s %s, not %s" % (self.what, self.range, shown(text))
        )

    def __call__(self, text: str) -> Number:
        value = self.parse(text)
        if value is None or not self.contains(value):
            raise self.refusal(text)
        return value

    def parse(self, text: str) -> Optional[Number]:
        """The number the text holds, or None when it holds none (or one too
        long to read)."""
        if len(text.strip()) > TEXT_LIMIT:
            return None
        try:
            return int(text, self.base) if self.whole else float(text)
        except ValueError:
            return None

    def contains(self, value: Number) -> bool:
        if isinstance(value, float) and not math.isfinite(value):
            return False
        if self.above:
            return self.low < value <= self.high
        return self.low <= value <= self.high

    def __repr__(self) -> str:
        return "Bounded(%r, %s)" % (self.what, self.range)


#: The types the subcommands share.
TIMEOUT = Bounded("a number of seconds", 0, MAX_TIMEOUT, above=True)
RUN_SECONDS = Bounded("a number of seconds", 0, MAX_RUN_SECONDS, above=True)
CONFIG_INDEX = Bounded("a configuration index", 0, U32_MAX - 1, whole=True)
OBJECT_ID = Bounded("an object id", 0, U32_MAX, whole=True, base=0)
PORT = Bounded("a port", 0, 65535, whole=True)
