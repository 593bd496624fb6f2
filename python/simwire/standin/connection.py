"""One client connection as the stand-in sees it.

Its requests are read on the stand-in's I/O thread, cut into packets by their
size field and, when the connection has a handler, handed to it; without one
the connection answers the handshake and records what it gets, which is what
tests of the client library look at. Sending happens on the caller's thread;
closing and resetting are carried out by the I/O thread, so that no read is in
flight on a socket while it is torn down.
"""

import socket
import struct
import threading
import time
from typing import Callable, Iterable, List, Optional

try:
    from typing import Protocol
except ImportError:  # before 3.8: any object with the methods will do
    Protocol = object  # type: ignore[assignment]

from .._plural import counted
from . import messages

DEFAULT_TIMEOUT = 5.0

TRANSPORT_PIPE = "pipe"
TRANSPORT_TCP4 = "tcp4"
TRANSPORT_TCP6 = "tcp6"

# Bytes taken from a socket in one read.
READ_SIZE = 65536


class Handler(Protocol):
    """What a connection tells its handler; every call runs on the I/O thread."""

    def on_packets(self, packets: List[bytes]) -> None:
        """A batch of whole request packets, in order."""

    def on_framing_error(self, fault: str) -> None:
        """Once, when a size field that no request can have was met."""

    def on_closed(self) -> None:
        """The connection has ended."""


class IoThread(Protocol):
    """What a connection needs of the stand-in that reads it."""

    answer_handshake: bool
    open_reply: bytes

    def run_on_io_thread(self, command: Callable[[], None], timeout: float) -> None:
        """Runs ``command`` on the I/O thread and waits for it."""

    def forget_socket(self, sock: socket.socket) -> None:
        """Stops watching the socket."""


class Connection:
    """One client connection, as the stand-in sees it.

    ``packets`` holds every request received so far, cut into packets by their
    size field (unless the stand-in was told not to record them). A size
    field below the 16-byte header or above the largest request stops the
    cutting: ``framing_fault`` says why, and the bytes from there on are kept
    in ``unframed``.

    A handler, when the stand-in has one, gets ``on_packets(packets)`` for each
    batch of whole packets, ``on_framing_error(fault)`` once when the cutting
    stops, and ``on_closed()`` when the connection ends; all three run on the
    I/O thread.
    """

    def __init__(
        self, standin: IoThread, sock: socket.socket, transport: str, record: bool = True
    ) -> None:
        self.transport = transport
        self.handler: Optional[Handler] = None  # set by the stand-in before the first read
        self._standin = standin
        self._sock = sock
        self._record = record
        self._changed = threading.Condition()
        self._send_lock = threading.Lock()
        self._framer = messages.RequestFramer()
        self._packets: List[bytes] = []
        self._client_closed = False
        self._half_closed = False
        self._gone = False

    # -- what the client sent -------------------------------------------

    @property
    def packets(self) -> List[bytes]:
        """The request packets received so far, in order, as bytes."""
        with self._changed:
            return list(self._packets)

    def requests(self) -> List[messages.Request]:
        """The packets received so far, parsed (``messages.Request``)."""
        return [messages.parse_request(packet) for packet in self.packets]

    @property
    def unframed(self) -> bytes:
        """Bytes received from a size field that no request can have on."""
        with self._changed:
            return self._framer.unframed

    @property
    def framing_fault(self) -> Optional[str]:
        """Why the stream could not be cut into requests, or None."""
        with self._changed:
            return self._framer.fault

    @property
    def gone(self) -> bool:
        """True once the connection has ended, from either side."""
        return self._gone

    @property
    def client_closed(self) -> bool:
        """True once the client has ended its side (end of stream or error)."""
        with self._changed:
            return self._client_closed

    def wait_for_packets(self, count: int, timeout: float = DEFAULT_TIMEOUT) -> List[bytes]:
        """The first ``count`` packets, once they are there. Raises
        TimeoutError naming what did come."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self._packets) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self._client_closed:
                    raise TimeoutError(
                        "waited for %s on %s, got %d (%s)"
                        % (
                            counted(count, "request packet"),
                            self.transport,
                            len(self._packets),
                            "client closed" if self._client_closed else "time-out",
                        )
                    )
                self._changed.wait(left)
            return list(self._packets[:count])

    def wait_client_closed(self, timeout: float = DEFAULT_TIMEOUT) -> bool:
        """Waits until the client has ended its side; the result says whether
        it did within ``timeout``."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not self._client_closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
            return True

    # -- what the stand-in sends ------------------------------------------

    def send(self, data: bytes, split_at: Iterable[int] = (), pause: float = 0.0) -> None:
        """Sends ``data``; with ``split_at`` (byte offsets) it goes in pieces,
        with ``pause`` seconds between them, so the client sees a message cut
        wherever the test likes."""
        data = bytes(data)
        cuts = sorted(set(offset for offset in split_at if 0 < offset < len(data)))
        pieces = [data[start:end] for start, end in zip([0] + cuts, cuts + [len(data)])]
        with self._send_lock:
            for number, piece in enumerate(pieces):
                if number and pause:
                    time.sleep(pause)
                self._sock.sendall(piece)

    def close(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        """Ends the stand-in's side in order (end of stream for the client).
        The socket is released once the client has closed its side too."""
        self._standin.run_on_io_thread(self._half_close, timeout)

    def reset(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        """Drops the connection at once. On TCP the client sees a reset
        (SO_LINGER 0); a pipe has no reset and ends like ``close``."""
        self._standin.run_on_io_thread(self._abort, timeout)

    # -- the I/O thread's side ---------------------------------------------

    def on_readable(self) -> None:
        """Reads what the client sent and hands it on. I/O thread only."""
        if self._gone:
            return  # torn down earlier in the same round of the selector
        try:
            data = self._sock.recv(READ_SIZE)
        except OSError:
            data = b""
        if not data:
            with self._changed:
                self._client_closed = True
            self.release()
            return
        with self._changed:
            fault_before = self._framer.fault
            packets = self._framer.feed(data)
            if self._record:
                self._packets.extend(packets)
            self._changed.notify_all()
        if self.handler is not None:
            self.handler.on_packets(packets)
            if self._framer.fault is not None and fault_before is None:
                self.handler.on_framing_error(self._framer.fault)
        elif self._standin.answer_handshake:
            for _ in filter(messages.is_handshake, packets):
                try:
                    self.send(self._standin.open_reply)
                except OSError:
                    pass  # the client went away; its close is seen by the next read

    def _half_close(self) -> None:
        if self._gone or self._half_closed:
            return
        self._half_closed = True
        try:
            self._sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _abort(self) -> None:
        if self._gone:
            return
        if self.transport == TRANSPORT_PIPE:
            # A pipe knows no reset. A Unix socket closed at once would give
            # the client a reset or an end of stream, depending on whether a
            # request of its was still unread: end it in order instead.
            self._half_close()
            return
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.release()

    def release(self) -> None:
        """Closes the socket and tells the handler. I/O thread only."""
        if self._gone:
            return
        self._gone = True
        self._standin.forget_socket(self._sock)
        self._sock.close()
        with self._changed:
            self._changed.notify_all()
        if self.handler is not None:
            self.handler.on_closed()
