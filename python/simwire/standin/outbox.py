"""The messages on their way to one client.

Each connection has its own writer thread, so that a slow or faulty
connection (split writes, delays) holds up nobody else, and the threads that
produce messages (the I/O thread answering requests, the clock) never wait on
a socket. Fault actions go through the same queue, so they happen after the
messages queued before them.
"""

import queue
import threading

from . import messages
from .codes import RecvId
from .faults import OVERSIZE, UNDERSIZE

# Beyond this many waiting messages the client is not reading; newer messages
# are dropped rather than piling up without end.
LIMIT = 10000

_STOP = object()


class Outbox:
    def __init__(self, connection, faults, name, warn):
        self._connection = connection
        self._faults = faults
        self._warn = warn
        self._queue = queue.Queue()
        self._sent = 0
        self._dead = False
        self._dropped = 0
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    @property
    def alive(self):
        """False once the stream has ended (fault action, send failure, close)."""
        return not self._dead

    @property
    def sent(self):
        return self._sent

    def put(self, data):
        if self._dead:
            return
        if self._queue.qsize() >= LIMIT:
            self._dropped += 1
            if self._dropped == 1:
                self._warn("a client takes no messages; dropping new ones")
            return
        self._queue.put(data)

    def inject(self, action):
        """Takes a fault action after the messages queued so far."""
        self._queue.put((action,))

    def finish(self, timeout):
        """Sends what is queued, then stops the writer. True if it ended in time."""
        self._queue.put(_STOP)
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def _run(self):
        while True:
            item = self._queue.get()
            if item is _STOP:
                return
            if self._dead:
                continue
            if isinstance(item, tuple):
                self._act(item[0])
                continue
            faults = self._faults
            try:
                if faults.delay:
                    threading.Event().wait(faults.delay)
                self._connection.send(item, faults.cuts(len(item)), faults.split_pause)
            except OSError:
                self._dead = True  # the client went away; its end is seen by the reader
                continue
            self._sent += 1
            if faults.action and self._sent == faults.after:
                self._act(faults.action)

    def _act(self, action):
        try:
            if action == "drop":
                self._connection.close()
            elif action == "reset":
                self._connection.reset()
            elif action == "oversize":
                self._connection.send(messages.message(RecvId.EVENT, bytes(12), size=OVERSIZE))
            elif action == "undersize":
                self._connection.send(messages.message(RecvId.EVENT, bytes(12), size=UNDERSIZE))
            else:
                raise ValueError("unknown fault action %r" % (action,))
        except (OSError, TimeoutError):
            pass
        self._dead = True
