"""Result and status codes by name.

Codes are signed 32-bit numbers, as ``OSError.winerror`` holds them, so that
``error.winerror == simwire.status.PIPE_BROKEN`` compares as written.
"""

from typing import Dict, Tuple


def _signed(code: int) -> int:
    return code - (1 << 32) if code >= (1 << 31) else code


# The codes' numbers, as the library writes them (unsigned): the one place
# in Python where they are written. The native module's own table can take
# its place; the names stay.
_NUMBERS: Dict[str, int] = {
    "E_FAIL": 0x80004005,
    "E_INVALIDARG": 0x80070057,
    "ERROR_INSUFFICIENT_BUFFER": 0x8007007A,
    "E_ABORT": 0x80004004,
    "E_OUTOFMEMORY": 0x8007000E,
    "ERROR_NOT_ENOUGH_QUOTA": 0x80070718,
    "STATUS_LINK_FAILED": 0xC000013E,
    "STATUS_PIPE_BROKEN": 0xC000014B,
    "STATUS_CONNECTION_RESET": 0xC000020D,
    "STATUS_CANCELLED": 0xC0000120,
    "STATUS_REMOTE_DISCONNECT": 0xC000013C,
}

# What each code means, as ``describe`` says it.
_MEANINGS: Dict[str, str] = {
    "E_FAIL": "unspecified failure",
    "E_INVALIDARG": "an argument is invalid",
    "ERROR_INSUFFICIENT_BUFFER": "a string does not fit its 256-byte field",
    "E_ABORT": "the simulator sent a message of invalid size",
    "E_OUTOFMEMORY": "out of memory",
    "ERROR_NOT_ENOUGH_QUOTA": (
        "too many requests wait to be sent: the simulator is not reading them"
    ),
    "STATUS_LINK_FAILED": "the connection to the simulator was closed",
    "STATUS_PIPE_BROKEN": "the simulator closed the pipe",
    "STATUS_CONNECTION_RESET": "the simulator reset the connection",
    "STATUS_CANCELLED": "the connection's I/O was cancelled",
    "STATUS_REMOTE_DISCONNECT": "the simulator disconnected",
}

#: Every known code by its full name (``"STATUS_PIPE_BROKEN"``), signed.
CODES: Dict[str, int] = {name: _signed(number) for name, number in _NUMBERS.items()}

#: unspecified failure (also: no simulator could be reached)
E_FAIL = CODES["E_FAIL"]
#: an argument is invalid
E_INVALIDARG = CODES["E_INVALIDARG"]
#: a string does not fit its 256-byte field
INSUFFICIENT_BUFFER = CODES["ERROR_INSUFFICIENT_BUFFER"]
#: the simulator sent a message of invalid size
E_ABORT = CODES["E_ABORT"]
#: out of memory
E_OUTOFMEMORY = CODES["E_OUTOFMEMORY"]
#: too many requests wait to be sent (the send queue is full)
NOT_ENOUGH_QUOTA = CODES["ERROR_NOT_ENOUGH_QUOTA"]
#: the simulator closed the TCP connection
LINK_FAILED = CODES["STATUS_LINK_FAILED"]
#: the simulator closed the pipe
PIPE_BROKEN = CODES["STATUS_PIPE_BROKEN"]
#: the simulator reset the connection
CONNECTION_RESET = CODES["STATUS_CONNECTION_RESET"]
#: the connection's I/O was cancelled
CANCELLED = CODES["STATUS_CANCELLED"]
#: the simulator disconnected
REMOTE_DISCONNECT = CODES["STATUS_REMOTE_DISCONNECT"]

_BY_CODE: Dict[int, Tuple[str, str]] = {
    code: (name, _MEANINGS.get(name, "")) for name, code in CODES.items()
}


def name(code: int) -> str:
    """The code's name (``"STATUS_PIPE_BROKEN"``), or its hex digits when unknown."""
    known = _BY_CODE.get(_signed(code & 0xFFFFFFFF))
    return known[0] if known else "0x%08X" % (code & 0xFFFFFFFF)


def describe(code: int) -> str:
    """``"0xC000014B STATUS_PIPE_BROKEN: the simulator closed the pipe"``."""
    known = _BY_CODE.get(_signed(code & 0xFFFFFFFF))
    text = "0x%08X" % (code & 0xFFFFFFFF)
    return "%s %s: %s" % (text, known[0], known[1]) if known else text + ": unknown result code"
