"""Result and status codes by name.

Codes are signed 32-bit numbers, as ``OSError.winerror`` holds them, so that
``error.winerror == simwire.status.PIPE_BROKEN`` compares as written.
"""

from typing import Dict, Tuple


def _signed(code: int) -> int:
    return code - (1 << 32) if code >= (1 << 31) else code


#: unspecified failure (also: no simulator could be reached)
E_FAIL = _signed(0x80004005)
#: an argument is invalid
E_INVALIDARG = _signed(0x80070057)
#: a string does not fit its 256-byte field
INSUFFICIENT_BUFFER = _signed(0x8007007A)
#: the simulator sent a message of invalid size
E_ABORT = _signed(0x80004004)
#: out of memory
E_OUTOFMEMORY = _signed(0x8007000E)
#: the simulator closed the TCP connection
LINK_FAILED = _signed(0xC000013E)
#: the simulator closed the pipe
PIPE_BROKEN = _signed(0xC000014B)
#: the simulator reset the connection
CONNECTION_RESET = _signed(0xC000020D)
#: the connection's I/O was cancelled
CANCELLED = _signed(0xC0000120)
#: the simulator disconnected
REMOTE_DISCONNECT = _signed(0xC000013C)

_KNOWN = {
    E_FAIL: ("E_FAIL", "unspecified failure"),
    E_INVALIDARG: ("E_INVALIDARG", "an argument is invalid"),
    INSUFFICIENT_BUFFER: ("ERROR_INSUFFICIENT_BUFFER", "a string does not fit its 256-byte field"),
    E_ABORT: ("E_ABORT", "the simulator sent a message of invalid size"),
    E_OUTOFMEMORY: ("E_OUTOFMEMORY", "out of memory"),
    LINK_FAILED: ("STATUS_LINK_FAILED", "the connection to the simulator was closed"),
    PIPE_BROKEN: ("STATUS_PIPE_BROKEN", "the simulator closed the pipe"),
    CONNECTION_RESET: ("STATUS_CONNECTION_RESET", "the simulator reset the connection"),
    CANCELLED: ("STATUS_CANCELLED", "the connection's I/O was cancelled"),
    REMOTE_DISCONNECT: ("STATUS_REMOTE_DISCONNECT", "the simulator disconnected"),
}  # type: Dict[int, Tuple[str, str]]


def name(code: int) -> str:
    """The code's name (``"STATUS_PIPE_BROKEN"``), or its hex digits when unknown."""
    known = _KNOWN.get(_signed(code & 0xFFFFFFFF))
    return known[0] if known else "0x%08X" % (code & 0xFFFFFFFF)


def describe(code: int) -> str:
    """``"0xC000014B STATUS_PIPE_BROKEN: the simulator closed the pipe"``."""
    known = _KNOWN.get(_signed(code & 0xFFFFFFFF))
    text = "0x%08X" % (code & 0xFFFFFFFF)
    return "%s %s: %s" % (text, known[0], known[1]) if known else text + ": unknown result code"
