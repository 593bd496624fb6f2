"""The view's side of the simulator: one reconnecting client on a thread of
its own, which tells a ``Sink`` what the stream needs (the state, the
layout, values, events) and takes datums to add and remove from the
server's thread.

Each datum is a data set of its own with a request of its own, so that a
datum the simulator refuses shows its refusal by itself and the others keep
coming; removing one cancels its request. A data set is kept for reuse when
the same datum comes back, so adding and removing does not pile them up.
"""

import logging
import threading
import time
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Set, Tuple

import simwire
from simwire import DATATYPE, PERIOD
from simwire.datasets import field_name

from . import messages
from .messages import Json

log = logging.getLogger("simwire.view")

APPLICATION_NAME = "simwire view"

#: How long the thread waits in one receive: the longest before it sees a
#: loss, a stop or a datum to declare.
TICK = 0.1
#: Items taken in one go before they are handed on; a frame's values go
#: together, so that a client gets them in one message.
BATCH = 512
#: Waiting for a first simulator: the first pause and the longest.
WAIT_START = 0.5
WAIT_LIMIT = 5.0
#: Datums shown at once, and different datums declared in one run.
MAX_DATUMS = 64
MAX_DECLARED = 256

#: The state names of the stream.
CONNECTING = "connecting"
CONNECTED = "connected"
LOST = "lost"
STOPPED = "stopped"

#: The event whose data is the pause state: always subscribed.
PAUSE_EVENT = "Pause"

#: What an argument's number in a refused datum points at.
_DATUM_ARGUMENTS = {2: "the name", 3: "the unit", 4: "the type"}


class DatumChoice(NamedTuple):
    """A datum to show: the simulator's name, its unit and its type."""

    name: str
    unit: Optional[str]
    datatype: DATATYPE


class Sink:
    """Where the session's news go; called on the session's thread."""

    def state(self, message: Json) -> None:
        """The connection's state changed."""

    def layout(self, message: Json) -> None:
        """The datums or events, or their status, changed."""

    def values(self, moment: float, changed: Dict[str, object]) -> None:
        """New values by datum key."""

    def event(self, moment: float, name: str, data: int) -> None:
        """A subscribed event fired."""


class _Entry:
    """One datum shown: its key on the stream, the datum, where it stands."""

    def __init__(self, key: str, choice: DatumChoice) -> None:
        self.key = key
        self.choice = choice
        self.status = "pending"
        self.error = ""
        self.request: Optional[simwire.Request[Any]] = None

    def describe(self) -> Json:
        return messages.layout_datum(
            self.key,
            self.choice.name,
            self.choice.unit,
            self.choice.datatype.name,
            self.status,
            self.error,
        )


def _same(choice: DatumChoice) -> Tuple[str, str, int]:
    """What makes two datums the same: names match without regard to case."""
    return choice.name.upper(), (choice.unit or "").lower(), int(choice.datatype)


def _refusal_text(item: simwire.Refused, datum: bool) -> str:
    where = _DATUM_ARGUMENTS.get(item.index) if datum else None
    return "refused by the simulator: %s%s" % (
        item.code.name,
        " (%s)" % where if where else "",
    )


class ViewSession:
    """A reconnecting client on its own thread.

    ``opener`` connects (``simwire.connect`` with ``reconnect=True``) and
    raises ``simwire.NoSimulator`` when nothing answers; ``fallback``, when
    given, is called once after the first failure (to start the stand-in),
    and the session tries again at once.
    """

    def __init__(
        self,
        sink: Sink,
        datums: Sequence[DatumChoice],
        events: Sequence[str],
        period: PERIOD = PERIOD.SIM_FRAME,
        opener: Optional[Callable[[], simwire.Client]] = None,
        fallback: Optional[Callable[[], None]] = None,
    ) -> None:
        self._sink = sink
        self._period = period
        self._opener = opener or (lambda: simwire.connect(APPLICATION_NAME, reconnect=True))
        self._fallback = fallback
        self._lock = threading.Lock()
        self._entries: List[_Entry] = []
        self._keys: Set[str] = set()
        self._by_request: Dict[int, _Entry] = {}
        self._data_sets: Dict[Tuple[str, str, int], simwire.DataSet[Any]] = {}
        self._undeclared: List[_Entry] = []
        self._cancelled: List[simwire.Request[Any]] = []
        self._events: List[str] = []
        self._event_status: Dict[str, Tuple[str, str]] = {}
        self._subscriptions: Dict[int, str] = {}
        self._logged: Set[str] = set()
        self._client: Optional[simwire.Client] = None
        self._stopping = threading.Event()
        self._state_name = CONNECTING
        self._simulator: Optional[str] = None
        self._paused: Optional[bool] = None
        self._detail = "looking for a simulator"
        self._since = time.time()
        self._thread = threading.Thread(target=self._run, name="simwire-view", daemon=True)
        for choice in datums:
            self._add_entry(choice)
        for name in events:
            if name.lower() not in (known.lower() for known in self._events):
                self._events.append(name)
                self._logged.add(name.lower())
                self._event_status[name] = ("pending", "")
        if PAUSE_EVENT.lower() not in (known.lower() for known in self._events):
            self._events.append(PAUSE_EVENT)

    # -- from the server's thread ------------------------------------------

    def start(self) -> "ViewSession":
        self._post_state()
        self._post_layout()
        self._thread.start()
        return self

    def stop(self, timeout: float = 5.0) -> None:
        """Ends the thread and closes the connection."""
        self._stopping.set()
        client = self._client
        if client is not None:
            client.interrupt()
        if self._thread.is_alive():
            self._thread.join(timeout)

    def add(self, choice: DatumChoice) -> str:
        """Shows another datum; its key. ``ValueError`` when it is shown
        already or there are too many."""
        with self._lock:
            for entry in self._entries:
                if _same(entry.choice) == _same(choice):
                    raise ValueError(
                        "%s is shown already (as %r)" % (_label(entry.choice), entry.key)
                    )
            if len(self._entries) >= MAX_DATUMS:
                raise ValueError("at most %d datums are shown at once" % MAX_DATUMS)
            if (
                _same(choice) not in self._data_sets
                and len(self._data_sets) + len(self._undeclared) >= MAX_DECLARED
            ):
                raise ValueError(
                    "%d different datums were declared in this run; no more fit" % MAX_DECLARED
                )
            entry = self._add_entry(choice)
        self._post_layout()
        self._wake()
        return entry.key

    def remove(self, key: str) -> None:
        """Stops showing a datum; ``KeyError`` when no datum has that key."""
        with self._lock:
            entry = next((e for e in self._entries if e.key == key), None)
            if entry is None:
                raise KeyError(key)
            self._entries.remove(entry)
            self._keys.discard(key)
            if entry in self._undeclared:
                self._undeclared.remove(entry)
            if entry.request is not None:
                self._by_request.pop(entry.request.request_id, None)
                self._cancelled.append(entry.request)
        self._post_layout()
        self._wake()

    # -- shared ------------------------------------------------------------

    def _add_entry(self, choice: DatumChoice) -> _Entry:
        base = field_name(choice.name)
        key, number = base, 1
        while key in self._keys:
            number += 1
            key = "%s_%d" % (base, number)
        entry = _Entry(key, choice)
        self._keys.add(key)
        self._entries.append(entry)
        self._undeclared.append(entry)
        return entry

    def _wake(self) -> None:
        client = self._client
        if client is not None:
            client.interrupt()

    def _post_layout(self) -> None:
        # Both threads post; under the lock, the later layout always lands last.
        with self._lock:
            datums = [entry.describe() for entry in self._entries]
            events = [
                {"name": name, "status": status, "error": error or None}
                for name, (status, error) in self._event_status.items()
            ]
            self._sink.layout(messages.layout(datums, events))

    def _set_state(self, name: str, detail: str, simulator: Optional[str] = None) -> None:
        if name != self._state_name or detail != self._detail:
            self._since = time.time()
        self._state_name = name
        self._detail = detail
        if simulator is not None:
            self._simulator = simulator
        if name != CONNECTED:
            self._paused = None
        self._post_state()

    def _post_state(self) -> None:
        self._sink.state(
            messages.state(
                self._state_name, self._simulator, self._detail, self._paused, self._since
            )
        )

    # -- the session's thread ----------------------------------------------

    def _run(self) -> None:
        try:
            client = self._connect()
            if client is None:
                return
            with client:
                self._client = client
                for name in self._events:
                    self._subscriptions[client.subscribe(name).event_id] = name
                self._serve(client)
        except Exception as problem:  # the page must say so, not go quiet
            log.exception("the view's session failed")
            self._set_state(STOPPED, "failed: %s" % problem)
            return
        finally:
            self._client = None
        self._set_state(STOPPED, "the view stopped")

    def _connect(self) -> Optional[simwire.Client]:
        pause = WAIT_START
        fallback = self._fallback  # once: after the first failure only
        while not self._stopping.is_set():
            try:
                return self._opener()
            except simwire.NoSimulator as problem:
                if fallback is not None:
                    start_standin, fallback = fallback, None
                    self._set_state(CONNECTING, "no simulator reachable; starting the stand-in")
                    start_standin()
                    continue
                reason = (
                    str(problem)
                    if isinstance(problem, simwire.ConnectTimeout)
                    else "no simulator could be reached"
                )
                self._set_state(CONNECTING, "%s; trying again in %.1f s" % (reason, pause))
            except ValueError as problem:  # a configuration that cannot be used
                self._set_state(STOPPED, str(problem))
                return None
            self._stopping.wait(pause)
            pause = min(pause * 2, WAIT_LIMIT)
        return None

    def _serve(self, client: simwire.Client) -> None:
        while not self._stopping.is_set():
            self._declare(client)
            batch: List[simwire.Item] = []
            item = client.receive(timeout=TICK)
            while item is not None:
                batch.append(item)
                if len(batch) >= BATCH:
                    break
                item = client.receive(timeout=0)
            if batch:
                self._take(batch)
            if self._state_name == CONNECTED and not client.connected:
                self._set_state(LOST, "the connection was lost; reconnecting")

    def _declare(self, client: simwire.Client) -> None:
        """Sends the datums added and the cancels of those removed since the
        last look."""
        with self._lock:
            cancelled, self._cancelled = self._cancelled, []
            undeclared, self._undeclared = self._undeclared, []
            for entry in undeclared:
                same = _same(entry.choice)
                data_set = self._data_sets.get(same)
                if data_set is None:
                    choice = entry.choice
                    data_set = client.data_set(value=(choice.name, choice.unit, choice.datatype))
                    self._data_sets[same] = data_set
                entry.request = client.request(data_set, period=self._period)
                self._by_request[entry.request.request_id] = entry
        for request in cancelled:
            request.cancel()

    def _take(self, batch: List[simwire.Item]) -> None:
        changed: Dict[str, object] = {}
        layout = False
        moment = time.time()
        for item in batch:
            if isinstance(item, simwire.Data):
                with self._lock:
                    entry = self._by_request.get(item.request.request_id)
                    if entry is None:
                        continue
                    changed[entry.key] = item.values[0]
                    if entry.status != "ok" and not entry.error:
                        entry.status = "ok"
                        layout = True
            elif isinstance(item, simwire.Event):
                name = self._subscriptions.get(item.subscription.event_id, item.name)
                if name.lower() == PAUSE_EVENT.lower():
                    self._paused = bool(item.data)
                    self._post_state()
                if name.lower() in self._logged:
                    if changed:  # values before the event go out before it
                        self._sink.values(moment, changed)
                        changed = {}
                    self._sink.event(time.time(), name, item.data)
                    layout = self._event_seen(name) or layout
            elif isinstance(item, simwire.Refused):
                layout = self._refused(item) or layout
            elif isinstance(item, simwire.Opened):
                version = ".".join(str(part) for part in item.application_version)
                simulator = "%s %s" % (item.application_name, version)
                self._set_state(CONNECTED, "connected to %s" % simulator, simulator)
            elif isinstance(item, simwire.Quit):
                self._set_state(LOST, "the simulator quit; reconnecting")
            elif isinstance(item, simwire.Reconnected):
                log.info("reconnected after %d attempt(s)", item.attempts)
                if self._state_name == CONNECTED:
                    # Lost and back within one wait: the page still hears of it.
                    self._set_state(LOST, "the connection was lost; reconnecting")
        if layout:
            self._post_layout()
        if changed:
            self._sink.values(moment, changed)

    def _event_seen(self, name: str) -> bool:
        status = self._event_status.get(name)
        if status is not None and status[0] == "pending":
            self._event_status[name] = ("ok", "")
            return True
        return False

    def _refused(self, item: simwire.Refused) -> bool:
        source = item.source
        if isinstance(source, simwire.Subscription):
            name = self._subscriptions.get(source.event_id, source.name)
            if name in self._event_status:
                self._event_status[name] = ("refused", _refusal_text(item, False))
                return True
            return False
        with self._lock:
            if isinstance(source, simwire.Request):
                entries = (
                    [self._by_request[source.request_id]]
                    if (source.request_id in self._by_request)
                    else []
                )
            elif isinstance(source, simwire.DataSet):
                entries = [
                    e
                    for e in self._entries
                    if e.request is not None and e.request.data_set is source
                ]
            else:
                return False
            changed = False
            for entry in entries:
                if not entry.error:  # the first refusal says the most
                    entry.status = "refused"
                    entry.error = _refusal_text(item, isinstance(source, simwire.DataSet))
                    changed = True
            return changed


def _label(choice: DatumChoice) -> str:
    return "%s (%s)" % (choice.name, choice.unit) if choice.unit else choice.name
