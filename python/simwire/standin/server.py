"""The listening side of the stand-in: where the client finds it, and the
I/O thread that accepts and reads every connection.

One I/O thread per ``StandIn`` accepts connections and reads from all of them
(``selectors``). What is done with the requests is up to the connection's
handler (see ``Connection``); without one the stand-in is the plain test peer
that answers the handshake and records the rest.
"""

import errno
import os
import selectors
import socket
import sys
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

from .._error_root import Error
from . import locations, messages
from .connection import (
    DEFAULT_TIMEOUT,
    TRANSPORT_PIPE,
    TRANSPORT_TCP4,
    TRANSPORT_TCP6,
    Connection,
    Handler,
)

HandlerFactory = Callable[[Connection], Handler]

__all__ = [
    "StandIn",
    "Connection",
    "AlreadyServing",
    "CannotListen",
    "DEFAULT_TIMEOUT",
    "TRANSPORT_PIPE",
    "TRANSPORT_TCP4",
    "TRANSPORT_TCP6",
]


class AlreadyServing(Error, OSError):
    """Another simulator (or stand-in) already listens on the pipe."""


# Errors of a TCP listener that name a fault of the port asked for rather
# than a machine without an IPv6 loopback.
_PORT_ERRORS = (errno.EADDRINUSE, errno.EACCES)


class CannotListen(Error, OSError):
    """A place the stand-in cannot listen on; its text names the place and
    the reason: ``cannot listen on TCP 127.0.0.1:5000 (IPv4): address
    already in use``. ``errno`` is the system's."""

    def __str__(self) -> str:
        return str(self.strerror)


def _listen_error(error: OSError, where: str) -> CannotListen:
    """``error`` in words that name the place it happened."""
    reason = error.strerror or str(error)
    reason = reason[:1].lower() + reason[1:]
    if error.filename:
        reason += " (%s)" % error.filename
    return CannotListen(error.errno, "cannot listen on %s: %s" % (where, reason))


class StandIn:
    """A stand-in simulator for tests and experiments.

    Listens on the pipe (on POSIX a Unix socket at ``PIPE_DIR/Simulator/SimWire``,
    on Windows the named pipe itself) and/or on TCP (127.0.0.1 and ::1, on
    ``ipv4_port`` and ``ipv6_port``, 0 for ephemeral ports; published in the
    registry by ``publish_ports``). Every connection is answered: without a
    ``handler_factory`` a handshake gets the open reply (308 bytes, dwID 2)
    built from the constructor's values, or ``open_reply`` if set to other
    bytes, unless ``answer_handshake`` is False; with one, each new
    connection's handler is ``handler_factory(connection)``. Use as a context
    manager, or call ``start`` and ``close``.
    """

    def __init__(
        self,
        pipe: bool = True,
        tcp: bool = False,
        ipv6: bool = True,
        pipe_name: Optional[str] = None,
        pipe_directory: Optional[str] = None,
        application_name: str = "SimWire stand-in",
        application_version: Tuple[int, int, int, int] = (1, 0, 0, 0),
        server_version: Tuple[int, int, int, int] = (11, 0, 62651, 3),
        host_id: int = 0,
        answer_handshake: bool = True,
        ipv4: bool = True,
        ipv4_port: int = 0,
        ipv6_port: int = 0,
        handler_factory: Optional[HandlerFactory] = None,
        record: bool = True,
    ) -> None:
        self.answer_handshake = answer_handshake
        self.open_reply = messages.open_reply(
            application_name, application_version, server_version, host_id
        )
        self._want_pipe = pipe
        self._want_ipv4 = tcp and ipv4
        self._want_ipv6 = tcp and ipv6
        self._ports = (ipv4_port, ipv6_port)
        self._pipe_name = pipe_name or locations.DEFAULT_PIPE_NAME
        self._pipe_directory = pipe_directory
        self._handler_factory = handler_factory
        self._record = record
        self.pipe_path: Optional[str] = None
        self.ipv4_port: Optional[int] = None
        self.ipv6_port: Optional[int] = None
        self._registry: Optional[str] = None
        self._listeners: Dict[socket.socket, str] = {}
        self._windows_pipe: Any = None
        self._connections: List[Connection] = []
        self._changed = threading.Condition()
        self._commands: List[Tuple[Callable[[], None], threading.Event]] = []
        self._selector: Optional[selectors.BaseSelector] = None
        self._wake_reader: Optional[socket.socket] = None
        self._wake_writer: Optional[socket.socket] = None
        self._thread: Optional[threading.Thread] = None
        self._stopping = False
        self._pipe_withdrawn = False

    # -- life -----------------------------------------------------------

    def start(self) -> "StandIn":
        """Starts listening and the I/O thread; returns the stand-in."""
        self._selector = selectors.DefaultSelector()
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._wake_reader.setblocking(False)
        self._selector.register(self._wake_reader, selectors.EVENT_READ, None)
        try:
            if self._want_pipe:
                self._listen_on_pipe()
            if self._want_ipv4 or self._want_ipv6:
                self._listen_on_tcp()
        except BaseException:
            self._close_listeners()
            raise
        self._thread = threading.Thread(target=self._serve, name="simwire-standin", daemon=True)
        self._thread.start()
        return self

    def close(self) -> None:
        """Stops serving: withdraws published ports, drops every connection
        and removes the pipe's socket file."""
        self.withdraw_ports()
        if self._windows_pipe is not None:
            self._windows_pipe.close()
            self._windows_pipe = None
        if self._thread is not None:
            self._stopping = True
            self._wake()
            self._thread.join(DEFAULT_TIMEOUT)
            self._thread = None
        for connection in self.connections:
            connection.release()
        self._close_listeners()

    def __enter__(self) -> "StandIn":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- where it can be found --------------------------------------------

    def publish_ports(
        self, ipv4: bool = True, ipv6: bool = True, path: Optional[str] = None
    ) -> str:
        """Publishes the listening TCP ports in the registry (on POSIX the
        client's registry file, ``$SIMWIRE_REGISTRY`` by default); returns
        where they went. Ports that are not listening are removed."""
        self._registry = locations.publish_ports(
            self.ipv4_port if ipv4 else None, self.ipv6_port if ipv6 else None, path
        )
        return self._registry

    def withdraw_ports(self) -> None:
        """Removes the published ports again (see ``locations.withdraw_ports``)."""
        if self._registry is not None:
            locations.withdraw_ports(self._registry)
            self._registry = None

    def withdraw_pipe(self) -> None:
        """Removes the pipe's socket file (POSIX), so that no new client finds
        the stand-in while it ends the connections it has. Only once: a later
        stand-in may have made a socket at the same path since."""
        if self.pipe_path and os.name != "nt" and not self._pipe_withdrawn:
            self._pipe_withdrawn = True
            try:
                os.unlink(self.pipe_path)
            except FileNotFoundError:
                pass

    # -- the connections --------------------------------------------------

    @property
    def connections(self) -> List[Connection]:
        """The connections accepted so far, in order."""
        with self._changed:
            return list(self._connections)

    def wait_for_connection(self, index: int = 0, timeout: float = DEFAULT_TIMEOUT) -> Connection:
        """The ``index``-th connection accepted (0 the first), once there."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self._connections) <= index:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(
                        "no connection number %d within %.1f s (have %d)"
                        % (index, timeout, len(self._connections))
                    )
                self._changed.wait(left)
            return self._connections[index]

    # -- internals --------------------------------------------------------

    def _listen_on_pipe(self) -> None:
        if sys.platform == "win32":
            from .winpipe import PipeListener

            self.pipe_path = locations.windows_pipe_path(self._pipe_name)
            self._windows_pipe = PipeListener(self.pipe_path, self._adopt_pipe_end)
            try:
                self._windows_pipe.start()
            except OSError as error:
                self._windows_pipe = None
                raise AlreadyServing(
                    error.errno, "cannot serve %s: %s" % (self.pipe_path, error.strerror or error)
                )
            return
        path = locations.pipe_path(self._pipe_name, self._pipe_directory)
        try:
            locations.make_private_dirs(os.path.dirname(path))
        except OSError as error:
            raise _listen_error(error, "the pipe (the socket %s)" % path) from error
        if os.path.exists(path):
            if _someone_listens(path):
                raise AlreadyServing("another simulator already listens on %s" % path)
            os.unlink(path)  # a socket left by an earlier run
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(path)
            listener.listen(16)
        except OSError as error:
            listener.close()
            raise _listen_error(error, "the pipe (the socket %s)" % path) from error
        except BaseException:
            listener.close()
            raise
        self.pipe_path = path
        self._pipe_withdrawn = False
        self._add_listener(listener, TRANSPORT_PIPE)

    def _listen_on_tcp(self) -> None:
        ipv4_port, ipv6_port = self._ports
        if self._want_ipv4:
            try:
                listener = self._tcp_listener(socket.AF_INET, "127.0.0.1", ipv4_port)
            except OSError as error:
                raise _listen_error(error, "TCP 127.0.0.1:%d (IPv4)" % ipv4_port) from error
            self.ipv4_port = listener.getsockname()[1]
            self._add_listener(listener, TRANSPORT_TCP4)
        if self._want_ipv6 and socket.has_ipv6:
            try:
                listener6 = self._tcp_listener(socket.AF_INET6, "::1", ipv6_port)
            except OSError as error:
                if error.errno in _PORT_ERRORS:
                    raise _listen_error(error, "TCP [::1]:%d (IPv6)" % ipv6_port) from error
                return  # no IPv6 loopback here: IPv4 only
            self.ipv6_port = listener6.getsockname()[1]
            self._add_listener(listener6, TRANSPORT_TCP6)

    @staticmethod
    def _tcp_listener(family: int, address: str, port: int) -> socket.socket:
        listener = socket.socket(family, socket.SOCK_STREAM)
        try:
            if os.name != "nt":  # on Windows it would let a second listener share the port
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            listener.bind((address, port))
            listener.listen(16)
        except BaseException:
            listener.close()
            raise
        return listener

    def _add_listener(self, listener: socket.socket, transport: str) -> None:
        listener.setblocking(False)
        self._listeners[listener] = transport
        assert self._selector is not None
        self._selector.register(listener, selectors.EVENT_READ, transport)

    def _close_listeners(self) -> None:
        for listener in list(self._listeners):
            try:
                if self._selector is not None:
                    self._selector.unregister(listener)
            except (KeyError, ValueError):
                pass
            listener.close()
        self._listeners.clear()
        self.withdraw_pipe()
        for end in (self._wake_reader, self._wake_writer):
            if end is not None:
                end.close()
        self._wake_reader = self._wake_writer = None
        if self._selector is not None:
            self._selector.close()
            self._selector = None

    def _serve(self) -> None:
        assert self._selector is not None
        while not self._stopping:
            for key, _ in self._selector.select():
                if key.fileobj is self._wake_reader:
                    self._run_commands()
                elif isinstance(key.data, Connection):
                    key.data.on_readable()
                else:
                    self._accept(key.fileobj, key.data)  # type: ignore[arg-type]

    def _accept(self, listener: socket.socket, transport: str) -> None:
        try:
            sock, _ = listener.accept()
        except OSError:
            return  # nothing to accept after all, or the client gave up first
        self._adopt(sock, transport)

    def _adopt(self, sock: socket.socket, transport: str) -> None:
        assert self._selector is not None
        sock.setblocking(True)
        connection = Connection(self, sock, transport, self._record)
        if self._handler_factory is not None:
            connection.handler = self._handler_factory(connection)
        self._selector.register(sock, selectors.EVENT_READ, connection)
        with self._changed:
            self._connections.append(connection)
            self._changed.notify_all()

    def _adopt_pipe_end(self, sock: socket.socket) -> None:
        """A Windows pipe connection, bridged to a socket (see winpipe)."""
        try:
            self.run_on_io_thread(lambda: self._adopt(sock, TRANSPORT_PIPE), DEFAULT_TIMEOUT)
        except TimeoutError:
            sock.close()

    def forget_socket(self, sock: socket.socket) -> None:
        """Stops watching a connection's socket."""
        try:
            if self._selector is not None:
                self._selector.unregister(sock)
        except (KeyError, ValueError):
            pass

    def _wake(self) -> None:
        writer = self._wake_writer
        if writer is None:
            return
        try:
            writer.send(b"\0")
        except OSError:
            pass

    def _run_commands(self) -> None:
        assert self._wake_reader is not None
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

    def run_on_io_thread(self, command: Callable[[], None], timeout: float) -> None:
        """Runs ``command`` on the I/O thread (at once when there is none, or
        when called on it) and waits for it."""
        if self._thread is None or self._thread is threading.current_thread():
            command()
            return
        done = threading.Event()
        with self._changed:
            self._commands.append((command, done))
        self._wake()
        if not done.wait(timeout):
            raise TimeoutError("the stand-in's I/O thread did not run the command")


def _someone_listens(path: str) -> bool:
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    probe.settimeout(1.0)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()
