"""The messages on their way to one client.

Each connection has its own writer thread, so that a slow or faulty
connection (split writes, delays) holds up nobody else, and the threads that
produce messages (the I/O thread answering requests, the clock) never wait on
a socket. Fault actions go through the same queue, so they happen after the
messages queued before them.
"""

import queue
import threading
from typing import Callable, Tuple, Union

from ..protocol_tables import RecvId
from . import messages
from .connection import TRANSPORT_PIPE, Connection
from .faults import ACTIONS, OVERSIZE, UNDERSIZE, Faults

# Beyond this many waiting messages the client is not reading; newer messages
# are dropped rather than piling up without end.
LIMIT = 10000

_STOP = object()


def _after(sent: int) -> str:
    return "after %d message%s" % (sent, "" if sent == 1 else "s")


Note = Callable[[str], None]


class Outbox:
    """The writer of one connection: messages and fault actions, in order.

    ``warn`` takes the outbox's warnings; ``note`` one line for each fault
    action when it is taken (the stand-in's verbose log).
    """

    def __init__(
        self,
        connection: Connection,
        faults: Faults,
        name: str,
        warn: Note,
        note: Note = lambda text: None,
    ) -> None:
        self._connection = connection
        self._faults = faults
        self._warn = warn
        self._note = note
        self._queue: queue.Queue[Union[bytes, Tuple[str], object]] = queue.Queue()
        self._sent = 0
        self._dead = False
        self._dropped = 0
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    @property
    def alive(self) -> bool:
        """False once the stream has ended (fault action, send failure, close)."""
        return not self._dead

    @property
    def sent(self) -> int:
        """Messages written so far."""
        return self._sent

    def put(self, data: bytes) -> None:
        """Queues a message."""
        if self._dead:
            return
        if self._queue.qsize() >= LIMIT:
            self._dropped += 1
            if self._dropped == 1:
                self._warn("a client takes no messages; dropping new ones")
            return
        self._queue.put(data)

    def inject(self, action: str) -> None:
        """Takes a fault action (one of ``faults.ACTIONS``) after the messages
        queued so far."""
        if action not in ACTIONS:
            raise ValueError("unknown fault %r (known: %s)" % (action, ", ".join(ACTIONS)))
        self._queue.put((action,))

    def finish(self, timeout: float) -> bool:
        """Sends what is queued, then stops the writer. True if it ended in time."""
        self._queue.put(_STOP)
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def _run(self) -> None:
        while True:
            item = self._queue.get()
            if item is _STOP:
                return
            if self._dead:
                continue
            if isinstance(item, tuple):
                self._act(item[0], "on demand")
                continue
            assert isinstance(item, bytes)
            faults = self._faults
            if faults.action == "mute" and self._sent >= faults.after:
                self._act("mute", _after(self._sent))
                continue
            try:
                if faults.delay:
                    threading.Event().wait(faults.delay)
                self._connection.send(item, faults.cuts(len(item)), faults.split_pause)
            except OSError:
                self._dead = True  # the client went away; its end is seen by the reader
                continue
            self._sent += 1
            if faults.action and faults.action != "mute" and self._sent == faults.after:
                self._act(faults.action, _after(self._sent))

    def _act(self, action: str, when: str) -> None:
        try:
            if action == "drop":
                what = "closed the stand-in's end"
                self._connection.close()
            elif action == "reset":
                what = (
                    "ended the pipe in order (a pipe has no reset)"
                    if self._connection.transport == TRANSPORT_PIPE
                    else "reset the connection"
                )
                self._connection.reset()
            elif action == "oversize":
                what = "sent a message with the size field 0x%X" % OVERSIZE
                self._connection.send(messages.message(RecvId.EVENT, bytes(12), size=OVERSIZE))
            elif action == "mute":
                what = "sends nothing more; the connection stays open"
            elif action == "undersize":
                what = "sent a message with the size field %d" % UNDERSIZE
                self._connection.send(messages.message(RecvId.EVENT, bytes(12), size=UNDERSIZE))
            else:
                what = "unknown"
        except (OSError, TimeoutError) as error:
            what = "could not be taken: %s" % error
        self._note("fault %s %s: %s" % (action, when, what))
        self._dead = True
