"""The topic layout under the prefix:

- ``PREFIX/status``: ``online`` or ``offline``, retained;
- ``PREFIX/data/FIELD``: one datum of the user's object, retained;
- ``PREFIX/data/ID/FIELD``: one datum of object ID, retained;
- ``PREFIX/data``: one JSON message per data set and sample;
- ``PREFIX/events/NAME``: one message per event, not retained.

Field names never start with a digit, so ``data/2/altitude`` cannot be read
as a field of the user's object.
"""

import re

#: What a topic level must not hold: the separator, the wildcards and NUL.
_FORBIDDEN = ("/", "+", "#", "\0")

#: The most bytes of a topic name.
MAX_TOPIC_BYTES = 65535

#: The prefix's first level when none is given.
DEFAULT_ROOT = "simwire"

#: Payloads of the status topic.
ONLINE = "online"
OFFLINE = "offline"


def check_prefix(prefix: str) -> str:
    """The prefix as topics use it (a trailing ``/`` left out); ValueError
    when it cannot begin a topic name."""
    if not isinstance(prefix, str):
        raise TypeError("the prefix must be str, not %s" % type(prefix).__name__)
    trimmed = prefix[:-1] if prefix.endswith("/") else prefix
    if not trimmed:
        raise ValueError("the topic prefix is empty")
    for bad in ("+", "#", "\0"):
        if bad in trimmed:
            raise ValueError(
                "the topic prefix %r holds %r, which no published topic may hold" % (prefix, bad)
            )
    if len(trimmed.encode("utf-8")) > MAX_TOPIC_BYTES // 2:
        raise ValueError("the topic prefix is too long")
    return trimmed


def check_level(text: str, what: str) -> str:
    """``text`` as one topic level; ValueError when it holds ``/``, a
    wildcard or NUL, or is empty."""
    if not text:
        raise ValueError("%s is empty" % what)
    for bad in _FORBIDDEN:
        if bad in text:
            raise ValueError("%s %r holds %r and cannot be one topic level" % (what, text, bad))
    return text


def name_level(name: str) -> str:
    """A simulator's application name as a topic level: lower case, every
    run of other characters than letters, digits, ``.`` and ``_`` one ``-``
    (``SimWire stand-in`` becomes ``simwire-stand-in``)."""
    level = re.sub(r"[^a-z0-9._]+", "-", name.lower()).strip("-")
    return level or "simulator"


def default_prefix(application_name: str) -> str:
    """``simwire/<the simulator's name as a level>``."""
    return "%s/%s" % (DEFAULT_ROOT, name_level(application_name))


class Topics:
    """The topics of one bridge."""

    def __init__(self, prefix: str) -> None:
        self.prefix = check_prefix(prefix)
        self.status = self.prefix + "/status"
        self.data = self.prefix + "/data"
        self._events = self.prefix + "/events/"

    def datum(self, field: str, object_id: int = 0) -> str:
        """A datum's topic: the user's object (0) without its id."""
        if object_id:
            return "%s/%d/%s" % (self.data, object_id, field)
        return "%s/%s" % (self.data, field)

    def event(self, name: str) -> str:
        return self._events + name
