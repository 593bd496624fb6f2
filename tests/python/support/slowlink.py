"""A slow network link on loopback: a TCP proxy that carries at most
``rate`` bytes a second each way, with little buffered inside it (as a real
slow link holds a few round trips of data, not megabytes)."""

import socket
import threading
import time

from support.waiting import free_port

#: How often the link passes its next slice of bytes.
SLICE = 0.05

#: The receive buffer of the link's ends: what is in flight on it.
IN_FLIGHT = 4096


class SlowLink:
    """Listens on 127.0.0.1:``port`` and forwards each connection to
    ``target_port``; ``connections`` counts those accepted."""

    def __init__(self, target_port, rate):
        self.target_port = target_port
        self.rate = rate
        self.port = free_port()
        self.connections = 0
        self.carried = 0
        self._lock = threading.Lock()
        self._closing = threading.Event()
        self._sockets = []
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Set before listen: accepted sockets take it, and their window with it.
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, IN_FLIGHT)
        self._listener.bind(("127.0.0.1", self.port))
        self._listener.listen(8)
        self._listener.settimeout(0.2)
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while not self._closing.is_set():
            try:
                near, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            far = socket.create_connection(("127.0.0.1", self.target_port))
            far.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, IN_FLIGHT)
            with self._lock:
                self.connections += 1
                self._sockets += [near, far]
            for source, sink in ((near, far), (far, near)):
                thread = threading.Thread(target=self._carry, args=(source, sink), daemon=True)
                thread.start()
                self._threads.append(thread)

    def _carry(self, source, sink):
        """Passes ``rate * SLICE`` bytes each slice at most; what is not
        taken waits in the sender's socket, as on a slow link."""
        budget = max(1, int(self.rate * SLICE))
        source.settimeout(SLICE)
        next_slice = time.monotonic()
        try:
            while not self._closing.is_set():
                try:
                    data = source.recv(budget)
                except socket.timeout:
                    continue
                if not data:
                    break
                sink.sendall(data)
                with self._lock:
                    self.carried += len(data)
                next_slice += SLICE * len(data) / budget
                pause = next_slice - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                else:
                    next_slice = time.monotonic()
        except OSError:
            pass
        finally:
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self._closing.set()
        self._listener.close()
        with self._lock:
            sockets = list(self._sockets)
        for end in sockets:
            end.close()
        for thread in self._threads:
            thread.join(5)
