"""The high-level client: ``connect`` gives a ``Client`` that assigns the ids,
decodes data sets into named tuples and hands out typed items."""

import collections
import logging
import threading
import time
from types import TracebackType
from typing import Any, Deque, Dict, Iterator, List, NamedTuple, Optional, Set, Tuple, Type, Union

from . import _connection, status
from ._native import EXCEPTION, PERIOD, RECV_ID
from .datasets import (
    DataSet,
    Datum,
    DatumSpec,
    Request,
    Subscription,
    encode_text,
    field_name,
    parse_datum,
)
from .errors import ClientClosed, ConnectionLost, ConnectTimeout, NoSimulator, os_error
from .items import Data, Event, Item, Opened, Quit, Raw, Reconnected, Refused
from .protocol_tables import RequestFlag

log = logging.getLogger("simwire")

#: Messages copied and decoded per release of the interpreter lock.
BATCH = 256
#: Send ids remembered for naming refused calls.
SENT_MEMORY = 4096
#: Reconnecting waits this long after the first failed attempt, doubling up to the limit.
BACKOFF_START = 0.5
BACKOFF_LIMIT = 10.0
#: How long one reconnect attempt may take when ``connect`` got no time-out.
RECONNECT_ATTEMPT_TIMEOUT = 10.0
#: The configuration index that ``config_index=None`` stands for in the
#: library: the built-in settings, no file read.
DEFAULT_CONFIGURATION = 0xFFFFFFFF

# Why a take came back without items (the native module's numbers).
_TIMED_OUT, _INTERRUPTED, _FAILED, _CLOSED = 1, 2, 3, 4
#: What ``Client._receive`` gives when its time ran out.
TIMED_OUT = object()
_RAW = -1
_TRANSPORTS = {0: "pipe", 1: "TCP IPv6", 2: "TCP IPv4"}
_CHANGED = int(RequestFlag.CHANGED)
_new_tuple = tuple.__new__
# Message kinds as plain ints: comparing with the enumeration's members costs
# a call into the extension per comparison, on the path of every item.
_KIND_DATA = int(RECV_ID.SIMOBJECT_DATA)
_KIND_DATA_BY_TYPE = int(RECV_ID.SIMOBJECT_DATA_BYTYPE)
_KIND_EVENT = int(RECV_ID.EVENT)
_KIND_EXCEPTION = int(RECV_ID.EXCEPTION)
_KIND_OPEN = int(RECV_ID.OPEN)
_KIND_QUIT = int(RECV_ID.QUIT)


class Attempt(NamedTuple):
    """One step of the open's fallback chain."""

    transport: str  # "pipe", "TCP IPv6" or "TCP IPv4"
    target: str  # the pipe path (and its socket), or "ADDRESS port PORT"
    result: int  # 0 when it connected, else a failing code
    reason: str  # why it failed, when known; else ""


class OpenReport(NamedTuple):
    """What an open tried: configuration files, published ports, attempts."""

    config_read: Tuple[str, ...]
    config_missing: Tuple[str, ...]
    registry: str
    registry_found: bool
    attempts: Tuple[Attempt, ...]

    def describe(self) -> str:
        """The report as lines of text, as ``NoSimulator`` shows it."""
        lines = []
        for attempt in self.attempts:
            reason = attempt.reason or ("connected" if attempt.result == 0 else "nothing answered")
            lines.append("  %s %s: %s" % (attempt.transport, attempt.target, reason))
        if not self.attempts:
            lines.append("  nothing: the configuration names no transport")
        if self.config_read or self.config_missing:
            config = "configuration files read: %s" % (", ".join(self.config_read) or "none")
            if self.config_missing:
                config += "; not found: %s" % ", ".join(self.config_missing)
        else:
            config = "configuration: the built-in settings (no file read)"
        lines.append(config)
        if self.registry:
            lines.append(
                "published ports read from %s: %s"
                % (self.registry, "found" if self.registry_found else "none there")
            )
        return "\n".join(lines)


def _text(data: bytes) -> str:
    return data.decode("utf-8", "replace")


def _report(raw: Dict[str, Any]) -> OpenReport:
    return OpenReport(
        tuple(_text(p) for p in raw["config_read"]),
        tuple(_text(p) for p in raw["config_missing"]),
        _text(raw["registry"]),
        bool(raw["registry_found"]),
        tuple(
            Attempt(_TRANSPORTS.get(t, str(t)), _text(target), result, _text(reason))
            for t, target, result, reason in raw["attempts"]
        ),
    )


def _open(
    name: bytes, config_index: int, timeout: Optional[float]
) -> Tuple["_connection.Connection", OpenReport]:
    """Opens on a worker thread, so that a time-out and Ctrl-C bound the wait
    even while a connect blocks inside the library; a connection that opens
    after the caller gave up is closed."""
    lock = threading.Lock()
    box: Dict[str, Any] = {}
    done = threading.Event()

    def work() -> None:
        try:
            outcome: Any = _connection.Connection.open(name, config_index)
        except BaseException as error:  # handed to the waiting thread
            outcome = error
        with lock:
            box["outcome"] = outcome
            abandoned = box.get("abandoned", False)
        done.set()
        if abandoned and isinstance(outcome, tuple) and outcome[0] is not None:
            outcome[0].close()

    worker = threading.Thread(target=work, name="simwire-open", daemon=True)
    worker.start()
    finished = False
    try:
        finished = done.wait(timeout)
    finally:
        if not finished:
            with lock:
                box["abandoned"] = "outcome" not in box
                finished = not box["abandoned"]
    if not finished:
        log.debug("connecting gave up after %s s", timeout)
        raise ConnectTimeout("no simulator answered within %s s" % timeout, status.E_FAIL)
    outcome = box["outcome"]
    if isinstance(outcome, BaseException):
        raise outcome
    connection, result, raw = outcome
    if connection is not None:
        connection.set_data_class(Data)
    report = _report(raw)
    for attempt in report.attempts:
        log.debug(
            "open: %s %s: %s",
            attempt.transport,
            attempt.target,
            "connected" if attempt.result == 0 else (attempt.reason or "failed"),
        )
    if connection is None:
        if result == status.E_INVALIDARG:
            raise ValueError(
                "configuration index %d: no configuration file has its section" % config_index
            )
        raise NoSimulator(
            "no simulator could be reached (%s). Tried:\n%s"
            % (status.describe(result), report.describe()),
            result,
            report,
        )
    return connection, report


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
    ) -> None:
        """Connects; see ``simwire.connect``."""
        self._name = encode_text(name, "the application name")
        if config_index is None:
            index = DEFAULT_CONFIGURATION
        elif (
            isinstance(config_index, bool)
            or not isinstance(config_index, int)
            or not 0 <= config_index < DEFAULT_CONFIGURATION
        ):
            raise ValueError(
                "config_index must be None or an int from 0 to %d, not %r"
                % (DEFAULT_CONFIGURATION - 1, config_index)
            )
        else:
            index = config_index
        if timeout is not None and not timeout >= 0:
            raise ValueError("timeout must be None or at least 0, not %r" % (timeout,))
        self._index = index
        self._timeout = timeout
        self._reconnect = bool(reconnect)
        self._lock = threading.RLock()
        self._pending: Deque[Item] = collections.deque()
        self._data_sets: Dict[int, DataSet] = {}
        self._requests: Dict[int, Request] = {}
        self._subscriptions: Dict[int, Subscription] = {}
        self._replay: List[Union[DataSet, Request, Subscription]] = []
        self._sent: collections.OrderedDict[int, Tuple[Any, str]] = collections.OrderedDict()
        self._next_ids = {"define": 1, "request": 1, "event": 1}
        self._closed = False
        self._lost = False  # reconnecting: the connection is gone
        self._quit_seen = False
        self._failure = 0
        self._attempts = 0
        self._delay = BACKOFF_START
        self._next_attempt = 0.0
        self._wake = threading.Event()
        self._interrupted = False
        self._warned: Set[str] = set()
        conn, report = _open(self._name, index, timeout)
        self._conn: Optional[_connection.Connection] = conn
        #: What the latest open tried (an ``OpenReport``).
        self.report = report
        log.debug("connected as %r", name)

    # -- state ---------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once ``close()`` was called."""
        return self._closed

    @property
    def connected(self) -> bool:
        """True while the connection is up (not closed, lost or reconnecting)."""
        conn = self._conn
        return not self._closed and not self._lost and conn is not None and bool(conn.state()[0])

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

    def _take_id(self, kind: str) -> int:
        value = self._next_ids[kind]
        self._next_ids[kind] = value + 1
        return value

    # -- sending -------------------------------------------------------------

    def _sent_as(self, conn: "_connection.Connection", result: int, source: Any, call: str) -> None:
        """Remembers what a send id was for, or raises for a failed send."""
        if result >= 0:
            self._sent[result] = (source, call)
            while len(self._sent) > SENT_MEMORY:
                self._sent.popitem(last=False)
            return
        connected, failure = conn.state()
        if failure < 0:
            if self._reconnect:
                return  # replayed after the reconnect
            raise ConnectionLost(failure)
        raise os_error(result)

    def _send_data_set(self, conn: "_connection.Connection", data_set: DataSet) -> None:
        conn.set_layout(data_set.define_id, [int(d.type) for d in data_set.datums], data_set.record)
        for field, datum in zip(data_set.fields, data_set.datums):
            result = conn.define(
                data_set.define_id,
                datum.name.encode("utf-8"),
                None if datum.unit is None else datum.unit.encode("utf-8"),
                int(datum.type),
            )
            self._sent_as(
                conn,
                result,
                data_set,
                "data_set(%s=(%r, %r, DATATYPE.%s))"
                % (field, datum.name, datum.unit, datum.type.name),
            )

    def _send_request(self, conn: "_connection.Connection", request: Request) -> None:
        conn.track_request(request.request_id, request)
        if request.by_type:
            result = conn.request_by_type(request.request_id, request.data_set.define_id)
        else:
            result = conn.request(
                request.request_id,
                request.data_set.define_id,
                request.object_id,
                int(request.period),
                _CHANGED if request.changed else 0,
            )
        self._sent_as(conn, result, request, request.call_text())

    def _send_subscription(
        self, conn: "_connection.Connection", subscription: Subscription
    ) -> None:
        conn.track_event(subscription.event_id, True)
        result = conn.subscribe(subscription.event_id, subscription.name.encode("utf-8"))
        self._sent_as(conn, result, subscription, "subscribe(%r)" % subscription.name)

    def data_set(self, *datums: DatumSpec, **named_datums: DatumSpec) -> DataSet:
        """Declares a data definition; the client assigns its id.

        A datum is ``(name, unit)`` or ``(name, unit, DATATYPE)``; the unit may
        be None and the type is FLOAT64 when omitted. Keyword datums take the
        keyword as their field name, positional ones a name derived from the
        datum name ("FUEL TANK:2" -> ``fuel_tank_2``). STRINGV and the
        structure types raise ``ValueError``.
        """
        conn = self._check_open()
        parsed: List[Datum] = []
        fields: List[str] = []
        for position, given in enumerate(datums, 1):
            datum = parse_datum(given, "datum %d" % position)
            parsed.append(datum)
            fields.append(field_name(datum.name))
        for field, given in named_datums.items():
            parsed.append(parse_datum(given, "datum %s" % field))
            if field.startswith("_"):
                raise ValueError("field name %r: a field name may not start with '_'" % field)
            fields.append(field)
        if not parsed:
            raise ValueError("a data set needs at least one datum")
        seen: Set[str] = set()
        for field in fields:
            if field in seen:
                raise ValueError(
                    "two datums have the field name %r; name one with a keyword" % field
                )
            seen.add(field)
        with self._lock:
            data_set = DataSet(self, self._take_id("define"), parsed, fields)
            self._data_sets[data_set.define_id] = data_set
            self._replay.append(data_set)
            if conn is not None and not self._lost:
                self._send_data_set(conn, data_set)
        return data_set

    def _check_data_set(self, data_set: DataSet) -> None:
        if not isinstance(data_set, DataSet) or data_set.client is not self:
            raise ValueError("%r is not a data set of this client" % (data_set,))

    def request(
        self,
        data_set: DataSet,
        *,
        object_id: int = 0,
        period: PERIOD = PERIOD.SECOND,
        changed: bool = False,
    ) -> Request:
        """Asks for the values of ``data_set`` for one object (0: the user's)
        every ``period``; with ``changed=True`` only when they changed."""
        conn = self._check_open()
        self._check_data_set(data_set)
        if (
            isinstance(object_id, bool)
            or not isinstance(object_id, int)
            or not 0 <= object_id <= 0xFFFFFFFF
        ):
            raise ValueError("object_id must be an int from 0 to 4294967295, not %r" % (object_id,))
        if not isinstance(period, PERIOD):
            raise TypeError("period must be a PERIOD member, not %r" % (period,))
        with self._lock:
            request = Request(
                self,
                self._cancel_request,
                self._take_id("request"),
                data_set,
                object_id,
                period,
                bool(changed),
                False,
            )
            self._register_request(conn, request)
        return request

    def request_by_type(self, data_set: DataSet) -> Request:
        """Asks once for the values of ``data_set`` for every object."""
        conn = self._check_open()
        self._check_data_set(data_set)
        with self._lock:
            request = Request(
                self,
                self._cancel_request,
                self._take_id("request"),
                data_set,
                0,
                PERIOD.ONCE,
                False,
                True,
            )
            self._register_request(conn, request)
        return request

    def _register_request(self, conn: "Optional[_connection.Connection]", request: Request) -> None:
        self._requests[request.request_id] = request
        if request.period != PERIOD.NEVER:
            self._replay.append(request)
        if conn is not None and not self._lost:
            self._send_request(conn, request)

    def subscribe(self, event_name: str) -> Subscription:
        """Subscribes to a system event by name."""
        conn = self._check_open()
        encode_text(event_name, "the event name")
        with self._lock:
            subscription = Subscription(
                self, self._cancel_subscription, self._take_id("event"), event_name
            )
            self._subscriptions[subscription.event_id] = subscription
            self._replay.append(subscription)
            if conn is not None and not self._lost:
                self._send_subscription(conn, subscription)
        return subscription

    def _cancel_request(self, request: Request) -> None:
        conn = self._check_open()
        with self._lock:
            if not request.active:
                return
            request.active = False
            if request in self._replay:
                self._replay.remove(request)
            if conn is None or self._lost:
                return
            conn.track_request(request.request_id, None)
            if not request.by_type:
                result = conn.request(
                    request.request_id,
                    request.data_set.define_id,
                    request.object_id,
                    int(PERIOD.NEVER),
                    0,
                )
                self._sent_as(conn, result, request, "%r.cancel()" % (request,))

    def _cancel_subscription(self, subscription: Subscription) -> None:
        conn = self._check_open()
        with self._lock:
            if not subscription.active:
                return
            subscription.active = False
            if subscription in self._replay:
                self._replay.remove(subscription)
            if conn is None or self._lost:
                return
            conn.track_event(subscription.event_id, False)
            result = conn.unsubscribe(subscription.event_id)
            self._sent_as(conn, result, subscription, "%r.cancel()" % (subscription,))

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

    def _item(self, raw: Tuple[Any, ...]) -> Item:
        kind = raw[0]
        if kind == _KIND_DATA or kind == _KIND_DATA_BY_TYPE:
            # The named tuple's own constructor is a Python function: this is
            # what it does, without the call.
            return _new_tuple(Data, (self._requests[raw[1]], raw[2], raw[4], raw[5], raw[6]))
        if kind == _KIND_EVENT:
            subscription = self._subscriptions[raw[1]]
            return Event(subscription, subscription.name, raw[2])
        if kind == _KIND_EXCEPTION:
            source, call = self._sent.get(raw[2], (None, None))
            refused = Refused(EXCEPTION(raw[1]), raw[2], source, call, raw[3])
            log.info(
                "refused: %s (send id %d, argument %d): %s",
                call or "an unknown call",
                raw[2],
                raw[3],
                refused.code.name,
            )
            return refused
        if kind == _KIND_OPEN:
            return Opened(_text(raw[1]), raw[2], raw[3])
        if kind == _KIND_QUIT:
            return Quit()
        if raw[2] and raw[2] not in self._warned:
            self._warned.add(raw[2])  # once per kind of fault and connection
            log.warning("a message handed out raw: %s", raw[2])
        return Raw(raw[1])

    def receive(self, timeout: Optional[float] = None) -> Optional[Item]:
        """The next item; None when ``timeout`` seconds pass with nothing, when
        ``interrupt()`` is called or the client is closed meanwhile.

        Raises ``ConnectionLost`` once every message that came before a loss
        was handed out (with ``reconnect=True`` it reconnects instead and
        hands out ``Reconnected``); ``KeyboardInterrupt`` on Ctrl-C, losing
        nothing.
        """
        pending = self._pending
        if pending and not self._closed:  # the path of most items
            item = pending.popleft()
            if self._reconnect and type(item) is Quit:
                self._quit_seen = True
            return item
        taken = self._receive(timeout)
        return None if taken is TIMED_OUT else taken  # type: ignore[return-value]

    def _receive(self, timeout: Optional[float]) -> Union[Item, None, object]:
        """``receive``, telling a time-out (``TIMED_OUT``) from an interrupt or
        a close (None)."""
        self._check_open()
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            if self._pending:
                item = self._pending.popleft()
                if isinstance(item, Quit) and self._reconnect:
                    self._quit_seen = True
                return item
            if self._closed:
                return None
            if self._quit_seen and not self._lost:
                log.warning("the simulator quit; reconnecting")
                self._begin_reconnect()
            if self._lost:
                return self._try_reconnect(deadline)
            conn = self._conn
            if conn is None:
                return None
            left = -1.0 if deadline is None else max(0.0, deadline - time.monotonic())
            items, end, finished = conn.take(BATCH, left)
            if items:
                with self._lock:
                    # Data items come finished; the rest are plain tuples.
                    self._pending.extend(
                        items
                        if finished
                        else [self._item(raw) if type(raw) is tuple else raw for raw in items]
                    )
                continue
            if end == _FAILED:
                failure = conn.state()[1]
                log.warning("connection lost: %s", status.describe(failure))
                if self._reconnect:
                    self._begin_reconnect()
                    continue
                self._failure = failure
                raise ConnectionLost(failure)
            if end == _INTERRUPTED:
                self._interrupted = False
                return None
            return TIMED_OUT if end == _TIMED_OUT else None

    def __iter__(self) -> Iterator[Item]:
        """Yields items until the simulator quits (``Quit`` is the last; with
        ``reconnect=True`` it goes on), the client is closed or interrupted."""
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
            self._delay = BACKOFF_START
            self._next_attempt = time.monotonic()
        if conn is not None:
            conn.close()

    def _try_reconnect(self, deadline: Optional[float]) -> Union[Reconnected, None, object]:
        while not self._closed:
            if self._interrupted:
                self._interrupted = False
                return None
            now = time.monotonic()
            if now < self._next_attempt:
                until = (
                    self._next_attempt if deadline is None else min(deadline, self._next_attempt)
                )
                if until <= now:
                    return TIMED_OUT
                if self._wake.wait(until - now):
                    self._wake.clear()
                continue
            if deadline is not None and now >= deadline and self._attempts > 0:
                return TIMED_OUT
            self._attempts += 1
            log.debug("reconnect attempt %d", self._attempts)
            try:
                conn, report = _open(
                    self._name, self._index, self._timeout or RECONNECT_ATTEMPT_TIMEOUT
                )
            except NoSimulator:
                log.warning(
                    "reconnect attempt %d failed; next in %.1f s", self._attempts, self._delay
                )
                self._next_attempt = time.monotonic() + self._delay
                self._delay = min(self._delay * 2, BACKOFF_LIMIT)
                continue
            with self._lock:
                if self._closed:
                    conn.close()
                    return None
                self._conn, self.report = conn, report
                self._sent.clear()
                self._warned.clear()
                self._lost = False
                for thing in self._replay:
                    if isinstance(thing, DataSet):
                        self._send_data_set(conn, thing)
                    elif isinstance(thing, Request):
                        self._send_request(conn, thing)
                    else:
                        self._send_subscription(conn, thing)
            log.warning("reconnected after %d attempt(s)", self._attempts)
            return Reconnected(self._attempts)
        return None


def connect(
    name: str,
    *,
    config_index: Optional[int] = None,
    reconnect: bool = False,
    timeout: Optional[float] = None,
) -> Client:
    """Opens a connection to the simulator and sends the handshake.

    ``name`` is the application's name (at most 255 bytes in UTF-8).
    ``config_index`` selects a section of the configuration file; None uses
    the built-in settings and reads no file. ``reconnect=True`` makes the
    client reopen after a loss or a quit. ``timeout`` bounds how long
    connecting may take (``ConnectTimeout``). Raises ``NoSimulator`` listing
    what was tried when no simulator can be reached.
    """
    return Client(name, config_index=config_index, reconnect=reconnect, timeout=timeout)
