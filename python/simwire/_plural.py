"""Counts in words for what the command, the demo and the stand-in print:
``1 row``, ``2 rows``, ``0 rows``."""

from typing import Optional


def counted(number: int, noun: str, plural: Optional[str] = None) -> str:
    """``number`` and ``noun``, the noun in the plural unless there is one:
    ``counted(3, "client")`` is ``3 clients``; an irregular plural is given."""
    return "%d %s" % (number, noun if number == 1 else plural or noun + "s")
