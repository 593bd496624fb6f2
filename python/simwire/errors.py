"""The exceptions of the high-level client."""

from typing import Any, Optional

from . import status


class NoSimulator(ConnectionRefusedError):
    """No simulator could be reached. The message lists what was tried; the
    ``report`` attribute holds the same as an ``OpenReport``."""

    winerror: int = 0
    report: Any = None

    def __init__(self, message: str, winerror: int = status.E_FAIL, report: Any = None) -> None:
        super().__init__(message)
        self.winerror = winerror
        self.report = report


class ConnectTimeout(NoSimulator, TimeoutError):
    """Connecting took longer than the ``timeout`` given to ``connect``."""


class ConnectionLost(ConnectionError):
    """The connection to the simulator failed; ``winerror`` is the status
    that the client recorded (see ``simwire.status``)."""

    winerror: int = 0

    def __init__(self, winerror: int, message: Optional[str] = None) -> None:
        super().__init__(
            message or "the connection to the simulator was lost: " + status.describe(winerror)
        )
        self.winerror = winerror


class ClientClosed(ValueError):
    """A call on a client that was closed, as for a closed file."""

    def __init__(self, message: str = "the client is closed") -> None:
        super().__init__(message)


def os_error(code: int) -> OSError:
    """The ``OSError`` of a failing request result, ``winerror`` set."""
    error = OSError("[WinError %d] %s" % (code, status.describe(code)))
    setattr(error, "winerror", code)
    return error
