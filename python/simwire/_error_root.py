"""The root of simwire's exceptions, on its own so that every part of the
package (the stand-in too, which needs nothing else of the client) can
derive from it, and the class that the extension modules raise for a failing
status, which they import from here when they load."""

from typing import Optional


class Error(Exception):
    """The root of every exception simwire raises for the simulator, the
    connection or the state of a client."""

    @property
    def status(self) -> Optional[int]:
        """The status code that goes with the error (see ``simwire.status``),
        signed as ``OSError.winerror`` holds it; None when it has none."""
        code = getattr(self, "winerror", None)
        return code if isinstance(code, int) else None


class StatusError(Error, OSError):
    """A call failed with a status code: a wire-level ``Sim`` method or a
    request the client could not send. ``winerror`` is the code, signed."""
