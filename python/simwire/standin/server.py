"""The stand-in peer: listens where the client looks, answers the handshake,
records every request and sends whatever a test scripts.

One I/O thread per ``StandIn`` accepts connections and reads from all of them
(``selectors``); a test's own thread sends. Closing and resetting a
connection are carried out by the I/O thread, so that no read is in flight on
a socket while it is torn down.
"""

import os
import selectors
import socket
import struct
import threading
import time

from . import locations, messages

DEFAULT_TIMEOUT = 5.0

TRANSPORT_PIPE = "pipe"
TRANSPORT_TCP4 = "tcp4"
TRANSPORT_TCP6 = "tcp6"


class Connection:
    """One client connection, as the stand-in sees it.

    ``packets`` holds every request received so far, cut into packets by their
    size field. Bytes after a size field below 16 are kept in ``unframed``.
    """

    def __init__(self, standin, sock, transport):
        self.transport = transport
        self._standin = standin
        self._sock = sock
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
        (SO_LINGER 0); a Unix socket has no reset and ends like a close."""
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
            self._release()
            with self._changed:
                self._client_closed = True
                self._changed.notify_all()
            return
        handshakes = []
        with self._changed:
            if self._framing_error:
                self._unframed += data
            else:
                packets, self._buffer, self._framing_error = messages.split_requests(
                    self._buffer + data)
                if self._framing_error:
                    self._unframed, self._buffer = self._buffer, b""
                self._packets.extend(packets)
                handshakes = [p for p in packets if self._is_handshake(p)]
            self._changed.notify_all()
        if self._standin.answer_handshake:
            for _ in handshakes:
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
        if self.transport != TRANSPORT_PIPE:
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self._release()

    def _release(self):
        if self._gone:
            return
        self._gone = True
        self._standin._forget(self._sock)
        self._sock.close()


class StandIn:
    """A stand-in simulator for tests and experiments.

    Listens on the pipe stand-in (a Unix socket at ``PIPE_DIR/Simulator/SimWire``)
    and/or on TCP (127.0.0.1 and ::1, ephemeral ports, published in the
    registry file by ``publish_ports``). Every connection is answered: a
    handshake gets the open reply (308 bytes, dwID 2) built from the
    constructor's values, or ``open_reply`` if set to other bytes, unless
    ``answer_handshake`` is False. Use as a context manager, or call
    ``start`` and ``close``.
    """

    def __init__(self, pipe=True, tcp=False, ipv6=True, pipe_name=locations.DEFAULT_PIPE_NAME,
                 pipe_directory=None, application_name="SimWire stand-in",
                 application_version=(1, 0, 0, 0), server_version=(11, 0, 62651, 3),
                 host_id=0, answer_handshake=True):
        self.answer_handshake = answer_handshake
        self.open_reply = messages.open_reply(application_name, application_version,
                                              server_version, host_id)
        self._want_pipe = pipe
        self._want_tcp = tcp
        self._want_ipv6 = ipv6
        self._pipe_name = pipe_name
        self._pipe_directory = pipe_directory
        self.pipe_path = None
        self.ipv4_port = None
        self.ipv6_port = None
        self._registry = None
        self._listeners = {}
        self._connections = []
        self._changed = threading.Condition()
        self._commands = []
        self._selector = None
        self._wake_reader = self._wake_writer = None
        self._thread = None
        self._stopping = False

    # -- life -----------------------------------------------------------

    def start(self):
        self._selector = selectors.DefaultSelector()
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._wake_reader.setblocking(False)
        self._selector.register(self._wake_reader, selectors.EVENT_READ, None)
        try:
            if self._want_pipe:
                self._listen_on_pipe()
            if self._want_tcp:
                self._listen_on_tcp()
        except BaseException:
            self._close_listeners()
            raise
        self._thread = threading.Thread(target=self._serve, name="simwire-standin", daemon=True)
        self._thread.start()
        return self

    def close(self):
        """Stops serving: withdraws published ports, drops every connection
        and removes the pipe's socket file."""
        self.withdraw_ports()
        if self._thread is not None:
            self._stopping = True
            self._wake()
            self._thread.join(DEFAULT_TIMEOUT)
            self._thread = None
        for connection in self.connections:
            connection._release()
        self._close_listeners()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.close()

    # -- where it can be found --------------------------------------------

    def publish_ports(self, ipv4=True, ipv6=True, path=None):
        """Publishes the listening TCP ports in the registry file (the
        client's ``$SIMWIRE_REGISTRY`` by default); returns the file's path."""
        self._registry = locations.publish_ports(
            self.ipv4_port if ipv4 else None, self.ipv6_port if ipv6 else None, path)
        return self._registry

    def withdraw_ports(self):
        if self._registry is not None:
            locations.withdraw_ports(self._registry)
            self._registry = None

    # -- the connections --------------------------------------------------

    @property
    def connections(self):
        with self._changed:
            return list(self._connections)

    def wait_for_connection(self, index=0, timeout=DEFAULT_TIMEOUT):
        """The ``index``-th connection accepted (0 the first), once there."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self._connections) <= index:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no connection number %d within %.1f s (have %d)"
                                       % (index, timeout, len(self._connections)))
                self._changed.wait(left)
            return self._connections[index]

    # -- internals --------------------------------------------------------

    def _listen_on_pipe(self):
        path = locations.pipe_path(self._pipe_name, self._pipe_directory)
        locations.make_private_dirs(os.path.dirname(path))
        if os.path.exists(path):
            os.unlink(path)  # a socket left by an earlier run
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(path)
            listener.listen(16)
        except BaseException:
            listener.close()
            raise
        self.pipe_path = path
        self._add_listener(listener, TRANSPORT_PIPE)

    def _listen_on_tcp(self):
        listener = self._tcp_listener(socket.AF_INET, "127.0.0.1")
        self.ipv4_port = listener.getsockname()[1]
        self._add_listener(listener, TRANSPORT_TCP4)
        if self._want_ipv6 and socket.has_ipv6:
            try:
                listener6 = self._tcp_listener(socket.AF_INET6, "::1")
            except OSError:
                return  # no IPv6 loopback here: IPv4 only
            self.ipv6_port = listener6.getsockname()[1]
            self._add_listener(listener6, TRANSPORT_TCP6)

    @staticmethod
    def _tcp_listener(family, address):
        listener = socket.socket(family, socket.SOCK_STREAM)
        try:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            listener.bind((address, 0))
            listener.listen(16)
        except BaseException:
            listener.close()
            raise
        return listener

    def _add_listener(self, listener, transport):
        listener.setblocking(False)
        self._listeners[listener] = transport
        self._selector.register(listener, selectors.EVENT_READ, transport)

    def _close_listeners(self):
        for listener in list(self._listeners):
            try:
                self._selector.unregister(listener)
            except (KeyError, ValueError):
                pass
            listener.close()
        self._listeners.clear()
        if self.pipe_path and os.path.exists(self.pipe_path):
            os.unlink(self.pipe_path)
        for end in (self._wake_reader, self._wake_writer):
            if end is not None:
                end.close()
        self._wake_reader = self._wake_writer = None
        if self._selector is not None:
            self._selector.close()
            self._selector = None

    def _serve(self):
        while not self._stopping:
            for key, _ in self._selector.select():
                if key.fileobj is self._wake_reader:
                    self._run_commands()
                elif isinstance(key.data, Connection):
                    key.data._on_readable()
                else:
                    self._accept(key.fileobj, key.data)

    def _accept(self, listener, transport):
        try:
            sock, _ = listener.accept()
        except OSError:
            return  # nothing to accept after all, or the client gave up first
        sock.setblocking(True)
        connection = Connection(self, sock, transport)
        self._selector.register(sock, selectors.EVENT_READ, connection)
        with self._changed:
            self._connections.append(connection)
            self._changed.notify_all()

    def _forget(self, sock):
        try:
            self._selector.unregister(sock)
        except (KeyError, ValueError, AttributeError):
            pass

    def _wake(self):
        try:
            self._wake_writer.send(b"\0")
        except (OSError, AttributeError):
            pass

    def _run_commands(self):
        try:
            while self._wake_reader.recv(4096):
                pass
        except (BlockingIOError, InterruptedError):
            pass
        with self._changed:
            commands, self._commands = self._commands, []
        for command, done in commands:
            try:
                command()
            finally:
                done.set()

    def _run_on_io_thread(self, command, timeout):
        if self._thread is None:
            command()
            return
        done = threading.Event()
        with self._changed:
            self._commands.append((command, done))
        self._wake()
        if not done.wait(timeout):
            raise TimeoutError("the stand-in's I/O thread did not run the command")
