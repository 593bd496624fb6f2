"""Fault switches for testing clients against a misbehaving simulator.

Two kinds: ways of sending that a sound client must cope with (messages cut
into small pieces, messages sent late) and actions that end the stream, taken
once a connection has been sent a chosen number of messages (the open reply
counts as the first):

- ``drop``: the stand-in closes its end in order. The client records 0xC000014B
  (pipe broken) on the pipe and 0xC000013E on TCP.
- ``reset``: the connection is dropped at once; on TCP the client records
  0xC000020D (connection reset). A Unix socket knows no reset: it ends as
  ``drop`` does.
- ``oversize``: a message whose size field exceeds what the client takes (41088
  bytes by default); the client records E_ABORT (0x80004004) and disconnects.
- ``undersize``: a message whose size field is below 4; E_ABORT as well.
- ``mute``: the stand-in sends nothing more but keeps the connection open,
  a simulator that hangs; after 0 messages it never answers the handshake.
"""

from typing import Optional, Sequence

ACTIONS = ("drop", "reset", "oversize", "undersize", "mute")

# A size field far above the client's largest message (41088 bytes by default,
# 1 MiB at most): the client refuses it as soon as it reads it.
OVERSIZE = 0x01000000
UNDERSIZE = 2


class Faults:
    """The fault switches of a stand-in; every new connection copies them.

    ``split``: send each message in pieces of at most this many bytes (0: whole),
    ``split_pause`` seconds apart. ``delay``: seconds to wait before each
    message. ``action`` (one of ACTIONS) is taken after ``after`` messages.
    """

    def __init__(
        self,
        split: int = 0,
        split_pause: float = 0.001,
        delay: float = 0.0,
        action: Optional[str] = None,
        after: int = 1,
    ) -> None:
        if action is not None and action not in ACTIONS:
            raise ValueError("unknown fault %r (known: %s)" % (action, ", ".join(ACTIONS)))
        if split < 0 or split_pause < 0 or delay < 0 or after < 0:
            raise ValueError("fault settings cannot be negative")
        self.split = int(split)
        self.split_pause = float(split_pause)
        self.delay = float(delay)
        self.action = action
        self.after = int(after)

    def copy(self) -> "Faults":
        """An independent copy, for one connection."""
        return Faults(self.split, self.split_pause, self.delay, self.action, self.after)

    def cuts(self, length: int) -> Sequence[int]:
        """Where a message of ``length`` bytes is cut."""
        if not self.split:
            return ()
        return range(self.split, length, self.split)

    def __repr__(self) -> str:
        return "Faults(split=%d, split_pause=%g, delay=%g, action=%r, after=%d)" % (
            self.split,
            self.split_pause,
            self.delay,
            self.action,
            self.after,
        )
