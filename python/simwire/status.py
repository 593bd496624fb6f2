"""Result and status codes by name.

Codes are signed 32-bit numbers, as ``OSError.winerror`` holds them, so that
``error.winerror == simwire.status.PIPE_BROKEN`` compares as written.
"""

from typing import Dict

import simwire._connection as _connection


def _signed(code: int) -> int:
    return code - (1 << 32) if code >= (1 << 31) else code


#: Every known code by its full name (``"STATUS_PIPE_BROKEN"``), signed: the
#: library's own table, which the native module gives by short name.
CODES: Dict[str, int] = {
    texts[0]: _connection.status_codes[short] for short, texts in _connection.status_texts.items()
}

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
#: the connection was aborted
CONNECTION_ABORTED = CODES["STATUS_CONNECTION_ABORTED"]
#: the connection's I/O was cancelled
CANCELLED = CODES["STATUS_CANCELLED"]
#: the simulator disconnected
REMOTE_DISCONNECT = CODES["STATUS_REMOTE_DISCONNECT"]
#: a read did not take all of a message
BUFFER_OVERFLOW = CODES["STATUS_BUFFER_OVERFLOW"]

#: The full name by signed code, from the library's one table.
_NAMES: Dict[int, str] = {
    _connection.status_codes[short]: texts[0] for short, texts in _connection.status_texts.items()
}


def name(code: int) -> str:
    """The code's name (``"STATUS_PIPE_BROKEN"``), or its hex digits when unknown."""
    return _NAMES.get(_signed(code & 0xFFFFFFFF), "0x%08X" % (code & 0xFFFFFFFF))


def describe(code: int) -> str:
    """``"the simulator closed the pipe: reconnect when the simulator is back,
    or let the `reconnect` option do it (0xC000014B STATUS_PIPE_BROKEN)"``:
    what happened and what to do first, the code and its name after them, as
    the C and C++ APIs say it."""
    return _connection.describe_status(code & 0xFFFFFFFF)
