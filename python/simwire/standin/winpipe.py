"""The pipe on Windows: a named pipe server whose connections are bridged to
socket pairs, so that the stand-in's I/O thread serves them like every other
connection.

Each accepted pipe instance gets two threads: one carries what the client
writes into the socket, the other carries what the stand-in sends into the
pipe. When the stand-in closes its socket the pipe handle is closed, which the
client sees as a broken pipe; when the client goes, the socket reaches end of
stream. All waits poll a stop flag, so closing never hangs on a pending read.
"""

import socket
import sys
import threading
from typing import Any, Callable, List, Optional

assert sys.platform == "win32", "the named pipe listener is for Windows only"
import _winapi  # noqa: E402  the standard library's own binding

_BYTE_MODE = 0  # PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT
_BUFFER = 65536
_POLL_MS = 200
_WAIT_TIMEOUT = 0x102
_ERROR_MORE_DATA = 234


class PipeListener:
    """Listens on a named pipe; each connection goes to ``on_connection`` as
    the stand-in's end of a socket pair."""

    def __init__(self, address: str, on_connection: Callable[[socket.socket], None]) -> None:
        self.address = address
        self._on_connection = on_connection
        self._closed = threading.Event()
        self._pending: Optional[int] = None
        self._thread: Optional[threading.Thread] = None
        self._bridges: List[_Bridge] = []

    def start(self) -> None:
        """Creates the first instance (OSError when the name is taken) and starts accepting."""
        # The first instance fails when another server owns the name already.
        self._pending = self._instance(first=True)
        self._thread = threading.Thread(
            target=self._accept, name="simwire-standin-pipe", daemon=True
        )
        self._thread.start()

    def close(self) -> None:
        """Stops accepting and ends every bridge."""
        self._closed.set()
        if self._thread is not None:
            self._thread.join(5.0)
        for bridge in self._bridges:
            bridge.stop()

    def _instance(self, first: bool = False) -> int:
        flags = _winapi.PIPE_ACCESS_DUPLEX | _winapi.FILE_FLAG_OVERLAPPED
        if first:
            flags |= _winapi.FILE_FLAG_FIRST_PIPE_INSTANCE
        return _winapi.CreateNamedPipe(
            self.address,
            flags,
            _BYTE_MODE,
            _winapi.PIPE_UNLIMITED_INSTANCES,
            _BUFFER,
            _BUFFER,
            _winapi.NMPWAIT_WAIT_FOREVER,
            _winapi.NULL,
        )

    def _accept(self) -> None:
        while not self._closed.is_set() and self._pending is not None:
            handle, self._pending = self._pending, None
            if self._wait_for_client(handle):
                bridge = _Bridge(handle)
                self._bridges = [b for b in self._bridges if b.alive] + [bridge]
                self._on_connection(bridge.server_end)
                bridge.start()
            else:
                _winapi.CloseHandle(handle)
            self._pending = self._next_instance()
        if self._pending is not None:
            _winapi.CloseHandle(self._pending)
            self._pending = None

    def _next_instance(self) -> None:
        while not self._closed.is_set():
            try:
                return self._instance()
            except OSError:
                self._closed.wait(0.5)  # out of handles for a moment: try again
        return None

    def _wait_for_client(self, handle: int) -> bool:
        try:
            overlapped = _winapi.ConnectNamedPipe(handle, overlapped=True)
        except OSError:
            return False  # e.g. a client that connected and left before the call
        if not _wait(overlapped, self._closed):
            return False
        _, error = overlapped.GetOverlappedResult(True)
        return error == 0


def _wait(overlapped: Any, stop: threading.Event) -> bool:
    """Waits for an overlapped operation; cancels it when ``stop`` is set.
    True when it completed on its own."""
    while True:
        if _winapi.WaitForMultipleObjects([overlapped.event], False, _POLL_MS) != _WAIT_TIMEOUT:
            return True
        if stop.is_set():
            overlapped.cancel()
            try:
                overlapped.GetOverlappedResult(True)
            except OSError:
                pass
            return False


class _Bridge:
    def __init__(self, handle: int) -> None:
        self._handle = handle
        self._near, self.server_end = socket.socketpair()
        self._stop = threading.Event()
        self._reader = threading.Thread(target=self._pipe_to_socket, daemon=True)
        self._writer = threading.Thread(target=self._socket_to_pipe, daemon=True)

    @property
    def alive(self) -> bool:
        return self._writer.is_alive()

    def start(self) -> None:
        self._reader.start()
        self._writer.start()

    def stop(self) -> None:
        self._stop.set()
        try:
            self._near.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._writer.join(2.0)

    def _pipe_to_socket(self) -> None:
        try:
            while not self._stop.is_set():
                overlapped, _ = _winapi.ReadFile(self._handle, _BUFFER, overlapped=True)
                if not _wait(overlapped, self._stop):
                    return
                count, error = overlapped.GetOverlappedResult(True)
                if error not in (0, _ERROR_MORE_DATA) or count == 0:
                    return
                self._near.sendall(overlapped.getbuffer())
        except OSError:
            return  # the client went away (broken pipe) or the socket did
        finally:
            try:
                self._near.shutdown(socket.SHUT_WR)  # end of stream for the stand-in
            except OSError:
                pass

    def _socket_to_pipe(self) -> None:
        try:
            while True:
                data = self._near.recv(_BUFFER)
                if not data:
                    return
                while data:
                    overlapped, _ = _winapi.WriteFile(self._handle, data, overlapped=True)
                    if not _wait(overlapped, self._stop):
                        return
                    count, error = overlapped.GetOverlappedResult(True)
                    if error:
                        return
                    data = data[count:]
        except OSError:
            return
        finally:
            self._stop.set()
            self._reader.join(2.0)
            _winapi.CloseHandle(self._handle)
            self._near.close()
