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

from . import messages

DEFAULT_TIMEOUT = 5.0

TRANSPORT_PIPE = "pipe"
TRANSPORT_TCP4 = "tcp4"
TRANSPORT_TCP6 = "tcp6"


class Connection:
    """One client connection, as the stand-in sees it.

    ``packets`` holds every request received so far, cut into packets by their
    size field (unless the stand-in was told not to record them). Bytes after
    a size field below 16 are kept in ``unframed``.

    A handler, when the stand-in has one, gets ``on_packets(packets)`` for each
    batch of whole packets, ``on_framing_error(unframed)`` once when a size
    field below the header's 16 bytes is met, and ``on_closed()`` when the
    connection ends; all three run on the I/O thread.
    """

    def __init__(self, standin, sock, transport, record=True):
        self.transport = transport
        self.handler = None  # set by the stand-in before the first read
        self._standin = standin
        self._sock = sock
        self._record = record
        self._changed = threading.Condition()
        self._send_lock = threading.Lock()
        self._buffer = b""
        self._packets = []
        self._unframed = b""
        self._framing_error = False
        self._client_closed = False
        self._half_closed = False
        self._gone = False

    # -- what the client sent -------------------------------------------

    @property
    def packets(self):
        """The request packets received so far, in order, as bytes."""
        with self._changed:
            return list(self._packets)

    def requests(self):
        """The packets received so far, parsed (``messages.Request``)."""
        return [messages.parse_request(packet) for packet in self.packets]

    @property
    def unframed(self):
        """Bytes received after a size field below the header's 16 bytes."""
        with self._changed:
            return self._unframed

    @property
    def gone(self):
        """True once the connection has ended, from either side."""
        return self._gone

    @property
    def client_closed(self):
        """True once the client has ended its side (end of stream or error)."""
        with self._changed:
            return self._client_closed

    def wait_for_packets(self, count, timeout=DEFAULT_TIMEOUT):
        """The first ``count`` packets, once they are there. Raises
        TimeoutError naming what did come."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self._packets) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self._client_closed:
                    raise TimeoutError(
                        "waited for %d request packets on %s, got %d (%s)"
                        % (count, self.transport, len(self._packets),
                           "client closed" if self._client_closed else "time-out"))
                self._changed.wait(left)
            return list(self._packets[:count])

    def wait_client_closed(self, timeout=DEFAULT_TIMEOUT):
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

    def send(self, data, split_at=(), pause=0.0):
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

    def close(self, timeout=DEFAULT_TIMEOUT):
        """Ends the stand-in's side in order (end of stream for the client).
        The socket is released once the client has closed its side too."""
        self._standin._run_on_io_thread(self._half_close, timeout)

    def reset(self, timeout=DEFAULT_TIMEOUT):
        """Drops the connection at once. On TCP the client sees a reset
        (SO_LINGER 0); a pipe has no reset and ends like ``close``."""
        self._standin._run_on_io_thread(self._abort, timeout)

    # -- the I/O thread's side ---------------------------------------------

    def _on_readable(self):
        if self._gone:
            return  # torn down earlier in the same round of the selector
        try:
            data = self._sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            with self._changed:
                self._client_closed = True
            self._release()
            return
        with self._changed:
            framing_error_before = self._framing_error
            if self._framing_error:
                self._unframed += data
                packets = []
            else:
                packets, self._buffer, self._framing_error = messages.split_requests(
                    self._buffer + data)
                if self._framing_error:
                    self._unframed, self._buffer = self._buffer, b""
                if self._record:
                    self._packets.extend(packets)
            self._changed.notify_all()
        if self.handler is not None:
            self.handler.on_packets(packets)
            if self._framing_error and not framing_error_before:
                self.handler.on_framing_error(self.unframed)
        elif self._standin.answer_handshake:
            for _ in filter(self._is_handshake, packets):
                try:
                    self.send(self._standin.open_reply)
                except OSError:
                    pass  # the client went away; its close is seen by the next read

    @staticmethod
    def _is_handshake(packet):
        request = messages.parse_request(packet)
        return (request.packet_id == messages.PACKET_OPEN
                and request.size == messages.REQUEST_SIZES[messages.PACKET_OPEN])

    def _half_close(self):
        if self._gone or self._half_closed:
            return
        self._half_closed = True
        try:
            self._sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _abort(self):
        if self._gone:
            return
        if self.transport == TRANSPORT_PIPE:
            # A pipe knows no reset. A Unix socket closed at once would give
            # the client a reset or an end of stream, depending on whether a
            # request of its was still unread: end it in order instead.
            self._half_close()
            return
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self._release()

    def _release(self):
        if self._gone:
            return
        self._gone = True
        self._standin._forget(self._sock)
        self._sock.close()
        with self._changed:
            self._changed.notify_all()
        if self.handler is not None:
            self.handler.on_closed()
