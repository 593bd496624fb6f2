"""The exceptions of simwire, all under ``simwire.Error``.

Each keeps the built-in base it has always had, so that ``except
ConnectionError`` or ``except OSError`` still catch what they caught;
``except simwire.Error`` catches any of them. Mistakes in arguments are not
among them: they raise the built-in ``TypeError`` and ``ValueError``, as
Python's own functions do.
"""

from typing import Any, Optional

import simwire.status as status

from ._error_root import Error
from ._error_root import StatusError as StatusError


class NoSimulator(Error, ConnectionRefusedError):
    """No simulator could be reached. The message lists what was tried; the
    ``report`` attribute holds the same as an ``OpenReport``."""

    winerror: int = 0
    report: Any = None

    def __init__(self, message: str, winerror: int = status.E_FAIL, report: Any = None) -> None:
        super().__init__(message)
        self.winerror = winerror
        self.report = report


class ConnectTimeout(NoSimulator, TimeoutError):
    """Connecting, with the simulator's answer to the handshake, took longer
    than the ``timeout`` given to ``connect`` (or, without one, the simulator
    accepted the connection but did not answer)."""


class ConnectionLost(Error, ConnectionError):
    """The connection to the simulator failed; ``winerror`` is the status
    that the client recorded (see ``simwire.status``)."""

    winerror: int = 0

    def __init__(self, winerror: int, message: Optional[str] = None) -> None:
        super().__init__(
            message or "the connection to the simulator was lost: " + status.describe(winerror)
        )
        self.winerror = winerror


CLIENT_CLOSED = "the client is closed: connect again to go on"


class ClientClosed(Error, ValueError):
    """A call on a client that was closed, as for a closed file."""

    def __init__(self, message: str = CLIENT_CLOSED) -> None:
        super().__init__(message)


class NoConfigurationSection(Error, ValueError):
    """``connect`` named a configuration index whose section no configuration
    file has."""

    winerror: int = status.E_INVALIDARG


def os_error(code: int) -> StatusError:
    """The ``StatusError`` of a failing request result, ``winerror`` set."""
    error = StatusError(status.describe(code))
    setattr(error, "winerror", code)
    return error
