"""The high-level client: ``connect`` gives a ``Client`` that assigns the ids,
decodes data sets into named tuples and hands out typed items.

What the client knows lives in the shared protocol core (``_session``); this
module adds the waiting: connecting, taking messages and reconnecting, each
bounded and interruptible.
"""

import collections
import logging
import threading
import time
from types import TracebackType
from typing import (
    Any,
    Callable,
    Deque,
    Iterator,
    List,
    Optional,
    Tuple,
    Type,
    TypeVar,
    Union,
    cast,
    overload,
)

import simwire._arguments as _arguments
import simwire._backoff as _backoff
import simwire._connection as _connection
import simwire.status as status

from ._native import PERIOD
from ._opening import ANSWER_WAIT, Attempt, Opening, OpenReport, open_answered
from ._session import Command, Session
from .datasets import DataSet, DatumSpec, Request, Subscription, encode_text
from .errors import ClientClosed, ConnectionLost, NoConfigurationSection, NoSimulator, os_error
from .items import Item, Quit, Reconnected

__all__ = ["connect", "Client", "Attempt", "OpenReport"]

log = logging.getLogger("simwire")

#: Messages copied and decoded per release of the interpreter lock.
BATCH = 256
#: How long one reconnect attempt may take when ``connect`` got no time-out.
RECONNECT_ATTEMPT_TIMEOUT = ANSWER_WAIT
#: The configuration index that ``config_index=None`` stands for in the
#: library: the built-in settings, no file read.
DEFAULT_CONFIGURATION = 0xFFFFFFFF
#: The back-off of ``connect`` unless told otherwise: (first, longest) seconds.
DEFAULT_BACKOFF = _backoff.DEFAULT

#: What ``Client._receive`` gives when its time ran out (``_take`` without
#: waiting: when nothing was there).
TIMED_OUT = object()
#: What ``Client._take`` without waiting gives while the client reconnects.
RECONNECTING = object()
#: What ``Client._reconnect_due`` gives when an attempt is due.
DUE = object()

#: The record type of a typed data set (see ``Client.data_set``).
R = TypeVar("R")


class Client:
    """One connection to the simulator, made by ``simwire.connect``.

    A context manager; ``close()`` may be called any number of times. Requests
    return objects (``DataSet``, ``Request``, ``Subscription``) that stay valid
    across reconnects; ``receive`` hands out items (``Opened``, ``Data``,
    ``Event``, ``Refused``, ``Quit``, ``Raw``, ``Reconnected``).
    """

    def __init__(
        self,
        name: str,
        *,
        config_index: Optional[int] = None,
        reconnect: bool = False,
        timeout: Optional[float] = None,
        wait: bool = False,
        backoff: Tuple[float, float] = DEFAULT_BACKOFF,
    ) -> None:
        """Connects; see ``simwire.connect``."""
        self._name = encode_text(name, "name")
        if config_index is None:
            self._index = DEFAULT_CONFIGURATION
        else:
            self._index = _arguments.whole_number(
                config_index, "config_index", 0, DEFAULT_CONFIGURATION - 1
            )
        self._timeout = _arguments.seconds(timeout, "timeout")
        pauses = _arguments.backoff(backoff)
        self._reconnect = bool(reconnect)
        self._lock = threading.RLock()
        self._pending: Deque[Item] = collections.deque()
        self._session = Session(self, pauses, self._cancel_request, self._cancel_subscription)
        self._closed = False
        self._lost = False  # reconnecting: the connection is gone
        self._quit_seen = False
        self._failure = 0
        self._attempts = 0
        self._next_attempt = 0.0
        self._wake = threading.Event()
        # Called, from any thread, by interrupt() and close(): how a waiter
        # that is not a thread of this client (the asyncio client's) hears them.
        self._on_wake: Optional[Callable[[], None]] = None
        self._interrupted = False
        self._conn: Optional[_connection.Connection] = None
        opening = self._open_first(bool(wait))
        self._conn = opening.connection
        #: What the latest open tried (an ``OpenReport``).
        self.report = opening.report
        self._pending.extend(self._session.items(opening.records))
        log.debug("connected as %r", name)

    def _open_first(self, wait: bool) -> Opening:
        """Opens; with ``wait``, tries again after each failure, pausing as
        the back-off says, until a simulator answers or the time-out passes."""
        if not wait:
            return open_answered(self._name, self._index, self._timeout)
        tries = _backoff.Tries(self._session.backoff.pauses, self._timeout, time.monotonic())
        while True:
            left = tries.start(time.monotonic())
            try:
                return open_answered(self._name, self._index, left)
            except NoConfigurationSection:
                raise
            except NoSimulator as error:
                time.sleep(tries.failed(error, time.monotonic()))

    # -- state ---------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once ``close()`` was called."""
        return self._closed

    @property
    def connected(self) -> bool:
        """True while the connection is up (not closed, lost or reconnecting)."""
        conn = self._conn
        return not self._closed and not self._lost and conn is not None and conn.state().connected

    @property
    def reconnects(self) -> bool:
        """True when the client reopens after a loss or a quit (``reconnect=True``)."""
        return self._reconnect

    def close(self) -> None:
        """Closes the connection; a ``receive`` waiting in another thread
        returns None. Calling it again does nothing."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            conn, self._conn = self._conn, None
        self._wake.set()
        if conn is not None:
            conn.close()
        self._woken()
        log.debug("closed")

    def __enter__(self) -> "Client":
        self._check_open()
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # pragma: no cover - interpreter teardown
            pass

    def _check_open(self) -> "Optional[_connection.Connection]":
        """The open connection; None while reconnecting."""
        conn = self._conn
        if self._closed or (conn is None and not self._lost):
            raise ClientClosed()
        if self._failure and not self._reconnect:
            raise ConnectionLost(self._failure)
        return conn

    # -- sending -------------------------------------------------------------

    def _run(self, conn: "Optional[_connection.Connection]", commands: List[Command]) -> None:
        """Runs the core's calls on the connection; nothing while reconnecting
        (the replay sends them)."""
        if conn is None or self._lost:
            return
        for command in commands:
            result = command.run(conn)
            if command.sent is None:
                continue
            if result >= 0:
                self._session.sent(result, command.sent)
                continue
            if conn.state().failure < 0:
                if self._reconnect:
                    return  # replayed after the reconnect
                raise ConnectionLost(conn.state().failure)
            raise os_error(result)

    @overload
    def data_set(self, __record: Type[R], **named_datums: DatumSpec) -> DataSet[R]: ...

    @overload
    def data_set(self, *datums: DatumSpec, **named_datums: DatumSpec) -> DataSet[Any]: ...

    def data_set(self, *datums: Any, **named_datums: DatumSpec) -> DataSet[Any]:
        """Declares a data definition; the client assigns its id.

        A datum is ``(name, unit)`` or ``(name, unit, DATATYPE)``; the unit may
        be None and the type is FLOAT64 when omitted. Keyword datums take the
        keyword as their field name, positional ones a name derived from the
        datum name ("FUEL TANK:2" -> ``fuel_tank_2``). STRINGV and the
        structure types raise ``ValueError``.

        ``data_set(Record, **named_datums)``, with ``Record`` a
        ``typing.NamedTuple`` class whose fields are exactly the keywords,
        decodes the values into ``Record`` instances, and a type checker
        knows it: ``DataSet[Record]``, ``Request[Record]``.
        """
        conn = self._check_open()
        with self._lock:
            data_set = self._session.new_data_set(datums, named_datums)
            self._run(conn, self._session.data_set_commands(data_set))
        return data_set

    def request(
        self,
        data_set: DataSet[R],
        *,
        object_id: int = 0,
        period: PERIOD = PERIOD.SECOND,
        changed: bool = False,
    ) -> Request[R]:
        """Asks for the values of ``data_set`` for one object (0: the user's)
        every ``period``; with ``changed=True`` only when they changed."""
        conn = self._check_open()
        with self._lock:
            request = self._session.new_request(data_set, object_id, period, changed, False)
            self._run(conn, self._session.request_commands(request))
        return request

    def request_by_type(self, data_set: DataSet[R]) -> Request[R]:
        """Asks once for the values of ``data_set`` for every object."""
        conn = self._check_open()
        with self._lock:
            request = self._session.new_request(data_set, 0, PERIOD.ONCE, False, True)
            self._run(conn, self._session.request_commands(request))
        return request

    def subscribe(self, event_name: str) -> Subscription:
        """Subscribes to a system event by name."""
        conn = self._check_open()
        with self._lock:
            subscription = self._session.new_subscription(event_name)
            self._run(conn, self._session.subscription_commands(subscription))
        return subscription

    def _cancel_request(self, request: "Request[Any]") -> None:
        conn = self._check_open()
        with self._lock:
            if self._session.withdraw(request):
                self._run(conn, self._session.cancel_request_commands(request))

    def _cancel_subscription(self, subscription: Subscription) -> None:
        conn = self._check_open()
        with self._lock:
            if self._session.withdraw(subscription):
                self._run(conn, self._session.cancel_subscription_commands(subscription))

    # -- receiving -----------------------------------------------------------

    def interrupt(self) -> None:
        """Makes a waiting ``receive`` return None; callable from any thread.
        When no receive waits, the next receive that finds nothing queued
        returns None at once."""
        self._interrupted = True
        self._wake.set()
        conn = self._conn
        if conn is not None:
            conn.interrupt()
        self._woken()

    def _woken(self) -> None:
        on_wake = self._on_wake
        if on_wake is not None:
            on_wake()

    def receive(self, timeout: Optional[float] = None) -> Optional[Item]:
        """The next item; None when ``timeout`` seconds pass with nothing, when
        ``interrupt()`` is called or the client is closed meanwhile.

        Raises ``ConnectionLost`` once every message that came before a loss
        was handed out (with ``reconnect=True`` it reconnects instead and
        hands out ``Reconnected``); ``KeyboardInterrupt`` on Ctrl-C, losing
        nothing.
        """
        if self._pending and not self._closed and timeout is None:  # the path of most items
            return self._pop()
        taken = self._receive(_arguments.seconds(timeout, "timeout"))
        return None if taken is TIMED_OUT else taken  # type: ignore[return-value]

    def _receive(self, timeout: Optional[float]) -> Union[Item, None, object]:
        """``receive``, telling a time-out (``TIMED_OUT``) from an interrupt or
        a close (None)."""
        self._check_open()
        deadline = None if timeout is None else time.monotonic() + timeout
        return self._take(deadline, True)

    def _pop(self) -> Item:
        """The oldest item taken (one is there); with reconnect, a Quit handed
        out makes the next receive reconnect."""
        item = self._pending.popleft()
        if self._reconnect and type(item) is Quit:
            self._quit_seen = True
        return item

    def _take(self, deadline: Optional[float], wait: bool) -> Union[Item, None, object]:
        """The next item; None after an interrupt or a close; ``TIMED_OUT``
        once ``deadline`` passed. Without ``wait`` it never blocks: it gives
        ``TIMED_OUT`` when nothing is there, and ``RECONNECTING`` while the
        connection is to be reopened (the caller waits as ``_reconnect_due``
        says and opens with ``_reconnect_attempt``)."""
        while True:
            if self._pending:
                return self._pop()
            if self._closed:
                return None
            if self._quit_seen and not self._lost:
                log.warning("the simulator quit; reconnecting")
                self._begin_reconnect()
            if self._lost:
                return self._try_reconnect(deadline) if wait else RECONNECTING
            conn = self._conn
            if conn is None:
                return None
            left = -1.0 if deadline is None else max(0.0, deadline - time.monotonic())
            taken = conn.take(BATCH, left if wait else 0.0)
            if taken.items:
                with self._lock:
                    # Data items come finished; the rest are records.
                    self._pending.extend(
                        taken.items if taken.finished else self._session.items(taken.items)
                    )
                continue
            end = taken.end
            if end == _connection.TAKE_FAILED:
                failure = conn.state().failure
                log.warning("connection lost: %s", status.describe(failure))
                if self._reconnect:
                    self._begin_reconnect()
                    continue
                self._failure = failure
                raise ConnectionLost(failure)
            if end == _connection.TAKE_INTERRUPTED:
                self._interrupted = False
                return None
            return TIMED_OUT if end == _connection.TAKE_TIMED_OUT else None

    def __iter__(self) -> Iterator[Item]:
        """Yields items until the simulator quits (``Quit`` is the last; with
        ``reconnect=True`` it goes on), the client is closed or interrupted.
        Iterating a client that is closed already raises ``ClientClosed``, as
        ``receive`` does: a loop over it is a mistake, not an empty stream."""
        if self._closed:
            raise ClientClosed()
        pending = self._pending
        reconnect = self._reconnect
        while not self._closed:
            # Items already taken are handed out here, as receive would.
            while pending and not self._closed:
                item = pending.popleft()
                if type(item) is Quit:
                    if not reconnect:
                        yield item
                        return
                    self._quit_seen = True
                yield item
            taken = self.receive()
            if taken is None:
                return
            yield taken
            if isinstance(taken, Quit) and not reconnect:
                return

    # -- reconnecting --------------------------------------------------------

    def _begin_reconnect(self) -> None:
        with self._lock:
            conn, self._conn = self._conn, None
            self._lost = True
            self._quit_seen = False
            self._attempts = 0
            self._session.backoff.reset()
            self._next_attempt = time.monotonic()
        if conn is not None:
            conn.close()

    def _try_reconnect(self, deadline: Optional[float]) -> Union[Reconnected, None, object]:
        while True:
            due = self._reconnect_due(deadline)
            if due is TIMED_OUT or due is None:
                return due
            if due is not DUE:
                if self._wake.wait(cast(float, due)):
                    self._wake.clear()
                continue
            opening = self._reconnect_attempt()
            if opening is not None:
                return self._reconnected(opening)

    def _reconnect_due(self, deadline: Optional[float]) -> Union[float, None, object]:
        """While reconnecting: ``DUE`` when an attempt is due now, else how
        many seconds to wait first (interrupt and close wake the wait), or
        what the receive gives: ``TIMED_OUT`` once ``deadline`` passed, None
        after an interrupt or a close."""
        if self._closed:
            return None
        if self._interrupted:
            self._interrupted = False
            return None
        now = time.monotonic()
        if now < self._next_attempt:
            until = self._next_attempt if deadline is None else min(deadline, self._next_attempt)
            return TIMED_OUT if until <= now else until - now
        if deadline is not None and now >= deadline and self._attempts > 0:
            return TIMED_OUT
        return DUE

    def _reconnect_attempt(self) -> Optional[Opening]:
        """One attempt to open again, blocking up to the attempt's time-out;
        None when it failed (the next is due after the back-off's pause)."""
        self._attempts += 1
        log.debug("reconnect attempt %d", self._attempts)
        try:
            return open_answered(
                self._name, self._index, self._timeout or RECONNECT_ATTEMPT_TIMEOUT
            )
        except NoSimulator as error:
            pause = self._session.backoff.pause()
            log.warning(
                "reconnect attempt %d failed; next in %.3g s (%s)",
                self._attempts,
                pause,
                _backoff.summary(error),
            )
            self._next_attempt = time.monotonic() + pause
            return None

    def _reconnected(self, opening: Opening) -> Optional[Reconnected]:
        """Takes the connection an attempt opened and makes everything again
        on it; None when the client was closed meanwhile."""
        conn = opening.connection
        with self._lock:
            if self._closed:
                conn.close()
                return None
            self._conn, self.report = conn, opening.report
            self._lost = False
            self._pending.extend(self._session.items(opening.records))
            self._run(conn, self._session.new_connection())
        log.warning("reconnected after %d attempt(s)", self._attempts)
        return Reconnected(self._attempts)


def connect(
    name: str,
    *,
    config_index: Optional[int] = None,
    reconnect: bool = False,
    timeout: Optional[float] = None,
    wait: bool = False,
    backoff: Tuple[float, float] = DEFAULT_BACKOFF,
) -> Client:
    """Opens a connection to the simulator and returns once the simulator
    answered the handshake (its ``Opened`` is the first item).

    ``name`` is the application's name (at most 255 bytes in UTF-8).
    ``config_index`` selects a section of the configuration file; None uses
    the built-in settings and reads no file. ``timeout`` bounds connecting
    and the answer together (``ConnectTimeout``); without it the answer is
    awaited at most 10 s. ``wait=True`` keeps trying until a simulator
    answers (or ``timeout`` passes), pausing between tries as ``backoff``
    says: ``(first, longest)`` seconds, the pause doubling from the first to
    the longest; ``reconnect=True`` reopens after a loss or a quit with the
    same back-off. Raises ``NoSimulator`` listing what was tried when no
    simulator can be reached.
    """
    return Client(
        name,
        config_index=config_index,
        reconnect=reconnect,
        timeout=timeout,
        wait=wait,
        backoff=backoff,
    )
