"""What the view's listening socket lets in, so that slow or idle clients
cannot take it away from the page: a cap on open connections, a time-out for
a request's headers, and running out of descriptors said once a minute.

``Gate`` stands between the socket and the web server's protocol: each
connection is counted, and one that has not sent the headers of its first
request within ``HEADER_TIMEOUT`` is closed. At the cap, the oldest of those
that still have not goes to make room; when every connection is in use, the
new one gets a 503 and is closed. Later requests on a connection and the
bodies of requests have the web server's own time-outs (``KEEPALIVE_TIMEOUT``
and ``BODY_TIMEOUT``, handed to it by the server).
"""

import asyncio
import errno
import time
from typing import Any, Callable, Dict, Optional

#: Seconds a new connection has for the headers of its first request.
HEADER_TIMEOUT = 10.0
#: Seconds a kept-alive connection has for the headers of its next request.
KEEPALIVE_TIMEOUT = 10.0
#: Seconds an unread request body is drained before the connection closes.
BODY_TIMEOUT = 10.0
#: Open connections at most; ``connection_cap`` lowers it to three quarters
#: of the descriptors the process may open, leaving the rest for the others.
MAX_CONNECTIONS = 512
#: Seconds between two notes that descriptors ran out.
LOG_INTERVAL = 60.0

#: What an accept that found no descriptor fails with.
_EXHAUSTED = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)

_TIMED_OUT = (
    b"HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
    b"Connection: close\r\nContent-Length: %d\r\n\r\n%s"
)
_BUSY = (
    b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    b"Retry-After: 10\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
)


def _response(template: bytes, text: str) -> bytes:
    body = text.encode("utf-8")
    return template % (len(body), body)


def connection_cap(limit: int = MAX_CONNECTIONS) -> int:
    """The cap for this process: ``limit``, or three quarters of the
    descriptors it may open when that is less."""
    try:
        import resource
    except ImportError:  # Windows: no descriptor limit of this kind
        return limit
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft <= 0:
        return limit
    return max(1, min(limit, soft * 3 // 4))


class Gate:
    """Counts the connections of one listening socket and keeps them within
    ``cap``; ``factory`` makes the web server's protocol for each one let in."""

    def __init__(
        self,
        factory: Callable[[], asyncio.Protocol],
        cap: int,
        say: Callable[[str], None],
        header_timeout: float = HEADER_TIMEOUT,
    ) -> None:
        self.factory = factory
        self.cap = cap
        self.say = say
        self.header_timeout = header_timeout
        #: The connections let in, oldest first (dictionaries keep their
        #: order), and those of them that have not sent their first request's
        #: headers.
        self._open: Dict[Connection, None] = {}
        self._waiting: Dict[Connection, None] = {}
        self._by_transport: Dict[Any, Connection] = {}
        self.refused = 0
        self.evicted = 0
        self.timed_out = 0
        self._exhausted = 0
        self._exhausted_said: Optional[float] = None

    @property
    def open(self) -> int:
        return len(self._open)

    def protocol(self) -> "Connection":
        """A protocol for the listening socket's next connection."""
        return Connection(self)

    def admit(self, connection: "Connection") -> bool:
        """Lets ``connection`` in, closing the oldest one still without a
        request to make room at the cap; False when there is no room."""
        if len(self._open) >= self.cap:
            if not self._waiting:
                self.refused += 1
                return False
            oldest = next(iter(self._waiting))
            self.evicted += 1
            oldest.drop()
        self._open[connection] = None
        self._waiting[connection] = None
        if connection.transport is not None:
            self._by_transport[connection.transport] = connection
        return True

    def started(self, transport: Any) -> None:
        """A request's headers came in on ``transport``: its connection no
        longer waits for them."""
        connection = self._by_transport.get(transport)
        if connection is not None and connection in self._waiting:
            del self._waiting[connection]
            connection.cancel_timer()

    def forget(self, connection: "Connection") -> None:
        self._open.pop(connection, None)
        self._waiting.pop(connection, None)
        if connection.transport is not None:
            self._by_transport.pop(connection.transport, None)

    def loop_exception(self, loop: asyncio.AbstractEventLoop, context: Dict[str, Any]) -> None:
        """The event loop's exception handler: an accept that found no
        descriptor is said once a minute, with the count since; anything
        else goes to the loop's default handler."""
        problem = context.get("exception")
        if not (isinstance(problem, OSError) and problem.errno in _EXHAUSTED):
            loop.default_exception_handler(context)
            return
        self._exhausted += 1
        now = time.monotonic()
        if self._exhausted_said is not None and now - self._exhausted_said < LOG_INTERVAL:
            return
        self._exhausted_said = now
        self.say(
            "cannot take more connections: %s (%d time%s since the last note; "
            "raise the limit of open files or close some clients)"
            % (
                (problem.strerror or str(problem)).lower(),
                self._exhausted,
                "" if self._exhausted == 1 else "s",
            )
        )
        self._exhausted = 0


class Connection(asyncio.Protocol):
    """One connection as the gate sees it: let in or turned away, then
    handed on to the web server's protocol."""

    def __init__(self, gate: Gate) -> None:
        self.gate = gate
        self.transport: Optional[asyncio.Transport] = None
        self._inner: Optional[asyncio.Protocol] = None
        self._timer: Optional[asyncio.TimerHandle] = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport  # type: ignore[assignment]
        if not self.gate.admit(self):
            self._close_with(
                _response(
                    _BUSY, "simwire view: too many connections (%d); try again\n" % self.gate.cap
                )
            )
            return
        loop = asyncio.get_event_loop()
        self._timer = loop.call_later(self.gate.header_timeout, self._too_slow)
        self._inner = self.gate.factory()
        self._inner.connection_made(transport)

    def data_received(self, data: bytes) -> None:
        if self._inner is not None:
            self._inner.data_received(data)

    def eof_received(self) -> Optional[bool]:
        return self._inner.eof_received() if self._inner is not None else None

    def pause_writing(self) -> None:
        if self._inner is not None:
            self._inner.pause_writing()

    def resume_writing(self) -> None:
        if self._inner is not None:
            self._inner.resume_writing()

    def connection_lost(self, exc: Optional[Exception]) -> None:
        self.cancel_timer()
        self.gate.forget(self)
        inner, self._inner = self._inner, None
        if inner is not None:
            inner.connection_lost(exc)

    def cancel_timer(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    def _too_slow(self) -> None:
        self._timer = None
        self.gate.timed_out += 1
        self._close_with(
            _response(
                _TIMED_OUT,
                "simwire view: the request's headers did not come within %g s\n"
                % self.gate.header_timeout,
            )
        )

    def drop(self) -> None:
        """Closes a connection that never sent a request, to make room."""
        self.cancel_timer()
        self.gate.forget(self)
        if self.transport is not None:
            self.transport.abort()

    def _close_with(self, response: bytes) -> None:
        transport = self.transport
        if transport is None or transport.is_closing():
            return
        try:
            transport.write(response)
        except (OSError, RuntimeError):
            pass
        transport.close()
