"""The bridge itself: a reconnecting client of the simulator on one side, a
broker connection on the other, and the loop that carries each value and
event across through the publish filter."""

import logging
import threading
import time
from typing import Any, Dict, Hashable, List, NamedTuple, Optional, Sequence, Set, Tuple

import simwire
from simwire import PERIOD
from simwire.datasets import DatumSpec, encode_text, field_name, parse_datum

from .backlog import Backlog
from .broker import BrokerLink, check_broker
from .filters import PublishFilter
from .payload import event_text, sample_json, value_text
from .settings import BrokerSettings
from .topics import OFFLINE, ONLINE, Topics, check_level, default_prefix

#: The name the bridge gives itself in the simulator's handshake.
APPLICATION_NAME = "simwire bridge"

#: How often the loop looks up from ``receive`` when nothing comes.
TICK = 0.25

#: The most items taken at once when more are there already.
BATCH = 256

#: Waiting for a simulator to come up: the first pause and the longest.
WAIT_START = 0.5
WAIT_LIMIT = 5.0

LOG = logging.getLogger("simwire.bridge")


def newest_samples(items: Sequence[Any]) -> Set[int]:
    """The positions in ``items`` of the samples that no later one of the
    same request supersedes. A bridge that is behind publishes only these
    samples' values (the datums' topics hold the latest state); every
    sample still goes out as JSON, and every event in order."""
    last: Dict[int, int] = {}
    for index, item in enumerate(items):
        if isinstance(item, simwire.Data):
            last[item.request.request_id] = index
    return set(last.values())


class _DataSetPlan(NamedTuple):
    """One data set as declared: asked for again on every connection."""

    fields: Tuple[str, ...]
    datums: Tuple[DatumSpec, ...]
    object_ids: Tuple[int, ...]
    period: PERIOD


class _Route(NamedTuple):
    """Where one request's values go."""

    key: Hashable  # the data set and object: the key of its samples
    object_id: int  # as requested: 0 is the user's object
    fields: Tuple[str, ...]
    topics: Tuple[str, ...]


class _Out(NamedTuple):
    """A value held back by the filter, with what publishing it needs."""

    sample: bool
    key: Hashable
    topic: str
    value: Any
    moment: float
    object_id: int
    fields: Tuple[str, ...]


class Stats(NamedTuple):
    """How the bridge is doing."""

    simulator_connected: bool
    broker_connected: bool
    published: int  # messages handed to the broker connection
    held_samples: int  # data set samples waiting for the broker
    held_events: int  # events waiting for the broker
    events_dropped: int  # events dropped from a full queue since the start
    broker_reconnects: int
    samples_superseded: int  # samples whose datums' values a newer one replaced unsent


class Bridge:
    """Publishes data sets and events of the simulator to an MQTT broker.

    Declare what to carry with ``data_set`` and ``subscribe``, then ``run``
    (it blocks); ``stop`` from another thread or a signal handler ends it.
    The simulator and the broker may each go away and come back meanwhile.
    """

    def __init__(
        self,
        broker: BrokerSettings,
        *,
        prefix: Optional[str] = None,
        name: str = APPLICATION_NAME,
        qos: int = 0,
        rate: Optional[float] = None,
        changed: bool = False,
        deadband: float = 0.0,
        event_queue: int = 1000,
        config_index: Optional[int] = None,
        timeout: float = 10.0,
    ) -> None:
        if not isinstance(broker, BrokerSettings):
            raise TypeError("broker must be a BrokerSettings, not %s" % type(broker).__name__)
        if qos not in (0, 1) or isinstance(qos, bool):
            raise ValueError("qos must be 0 or 1, not %r" % (qos,))
        if isinstance(event_queue, bool) or not isinstance(event_queue, int) or event_queue < 0:
            raise ValueError("event_queue must be a number of events, 0 or more")
        if not timeout > 0:
            raise ValueError("timeout must be a number of seconds above 0")
        encode_text(name, "the application name")
        self.broker = broker
        self.name = name
        self.qos = qos
        self.config_index = config_index
        self.timeout = float(timeout)
        self._topics = Topics(prefix) if prefix is not None else None
        self._filter: PublishFilter[_Out] = PublishFilter(rate, changed, deadband)
        self._backlog = Backlog(event_queue)
        self._data_sets: List[_DataSetPlan] = []
        self._events: List[str] = []
        self._fields: Dict[str, Tuple[int, ...]] = {}
        self._routes: Dict[int, _Route] = {}
        self._stop = threading.Event()
        self._client: Optional[simwire.Client] = None
        self._link: Optional[BrokerLink] = None
        self._simulator_up = False
        self._running = False
        #: Samples whose datums' values were skipped for a newer sample.
        self.superseded = 0

    # -- what to carry -----------------------------------------------------

    def data_set(
        self,
        *datums: DatumSpec,
        object_ids: Sequence[int] = (0,),
        period: PERIOD = PERIOD.SIM_FRAME,
        **named_datums: DatumSpec,
    ) -> None:
        """Carries a data set for each of ``object_ids`` (0: the user's
        object), asked for every ``period``. Datums are written as for
        ``Client.data_set``; each field becomes a topic of its own, so field
        names may not repeat across data sets of the same object."""
        if self._running:
            raise RuntimeError("data sets are declared before run()")
        fields: List[str] = []
        givens: List[DatumSpec] = []
        for number, given in enumerate(datums, 1):
            datum = parse_datum(given, "datum %d" % number)
            fields.append(field_name(datum.name))
            givens.append(given)
        for field, given in named_datums.items():
            parse_datum(given, "datum %r" % field)
            fields.append(check_level(field, "the field name"))
            givens.append(given)
        if not fields:
            raise ValueError("a data set needs at least one datum")
        if len(set(fields)) != len(fields):
            raise ValueError("a data set's field names must differ: %s" % ", ".join(fields))
        if not isinstance(period, PERIOD) or period in (PERIOD.NEVER,):
            raise ValueError("period must be a PERIOD other than NEVER, not %r" % (period,))
        ids = tuple(object_ids)
        if not ids or len(set(ids)) != len(ids):
            raise ValueError("object_ids must name one object or more, each once")
        for object_id in ids:
            if isinstance(object_id, bool) or not isinstance(object_id, int):
                raise TypeError("an object id must be an int, not %r" % (object_id,))
            if not 0 <= object_id <= 0xFFFFFFFF:
                raise ValueError("object id %d is out of range (0 to 4294967295)" % object_id)
        for field in fields:
            taken = set(self._fields.get(field, ())) & set(ids)
            if taken:
                raise ValueError(
                    "field %r is carried already for object %d; each datum has one topic"
                    % (field, min(taken))
                )
        for field in fields:
            self._fields[field] = self._fields.get(field, ()) + ids
        self._data_sets.append(_DataSetPlan(tuple(fields), tuple(givens), ids, period))

    def subscribe(self, *names: str) -> None:
        """Carries these system events, each on a topic of its own."""
        if self._running:
            raise RuntimeError("events are declared before run()")
        for name in names:
            encode_text(name, "the event name")
            check_level(name, "the event name")
            if name not in self._events:
                self._events.append(name)

    # -- state -------------------------------------------------------------

    @property
    def prefix(self) -> Optional[str]:
        """The topic prefix; None until the simulator named itself when none
        was given."""
        return None if self._topics is None else self._topics.prefix

    @property
    def stats(self) -> Stats:
        link = self._link
        return Stats(
            self._simulator_up,
            link is not None and link.connected,
            0 if link is None else link.published,
            self._backlog.held_samples,
            self._backlog.held_events,
            self._backlog.dropped_total,
            0 if link is None else link.reconnects,
            self.superseded,
        )

    def stop(self) -> None:
        """Ends ``run`` soon; from any thread, or a signal handler."""
        self._stop.set()
        client = self._client
        if client is not None:
            client.interrupt()

    # -- running -----------------------------------------------------------

    def run(self, seconds: Optional[float] = None) -> None:
        """Carries values and events until ``stop`` (or ``seconds``), then
        publishes ``offline`` and closes both connections. Raises
        ``BrokerError`` when the broker cannot be used at the start (it is
        checked before waiting for the simulator)."""
        if not self._data_sets and not self._events:
            raise ValueError("nothing to carry: declare a data set or an event first")
        if self._running:
            raise RuntimeError("the bridge runs already")
        self._running = True
        deadline = None if seconds is None else time.monotonic() + seconds
        try:
            if self._topics is not None:
                self._open_broker(self._topics)
            else:
                check_broker(self.broker, self.timeout, LOG)
            client = self._open_simulator(deadline)
            if client is None:
                return
            try:
                self._ask(client)
                self._carry(client, deadline)
            finally:
                self._client = None
                client.close()
        finally:
            self._finish()

    def _open_broker(self, topics: Topics) -> None:
        self._backlog.keep(topics.status, OFFLINE.encode())
        link = BrokerLink(
            self.broker, self._backlog, LOG, will=(topics.status, OFFLINE.encode()), qos=self.qos
        )
        link.connect(self.timeout)
        self._link = link
        LOG.info("publishing under %s/", topics.prefix)

    def _open_simulator(self, deadline: Optional[float]) -> Optional[simwire.Client]:
        pause = WAIT_START
        said = False
        while not self._stop.is_set():
            try:
                client = simwire.connect(
                    self.name, config_index=self.config_index, reconnect=True, timeout=self.timeout
                )
            except simwire.NoSimulator:
                if not said:
                    LOG.warning("no simulator yet; waiting for one")
                    said = True
            else:
                self._client = client
                if self._stop.is_set():  # a stop that came while connecting
                    client.interrupt()
                return client
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return None
            self._stop.wait(pause if left is None else min(pause, left))
            pause = min(pause * 2, WAIT_LIMIT)
        return None

    def _ask(self, client: simwire.Client) -> None:
        for number, plan in enumerate(self._data_sets):
            data_set = client.data_set(**dict(zip(plan.fields, plan.datums)))
            for object_id in plan.object_ids:
                request = client.request(data_set, object_id=object_id, period=plan.period)
                topics = self._topics
                self._routes[request.request_id] = _Route(
                    (number, object_id),
                    object_id,
                    plan.fields,
                    tuple(topics.datum(f, object_id) for f in plan.fields) if topics else (),
                )
        for name in self._events:
            client.subscribe(name)

    def _carry(self, client: simwire.Client, deadline: Optional[float]) -> None:
        while not self._stop.is_set():
            now = time.monotonic()
            wait = TICK
            if deadline is not None:
                if now >= deadline:
                    return
                wait = min(wait, deadline - now)
            due = self._filter.next_due()
            if due is not None:
                wait = max(0.0, min(wait, due - now))
            item = client.receive(timeout=wait)
            if item is not None:
                batch = [item] + self._waiting(client)
                newest = newest_samples(batch)
                for index, taken in enumerate(batch):
                    self._take(taken, index in newest)
            if self._simulator_up and not client.connected:
                self._simulator(False, "lost the simulator; waiting for it to come back")
            for out in self._filter.due(time.monotonic()):
                self._publish(out)

    @staticmethod
    def _waiting(client: simwire.Client) -> List[simwire.Item]:
        """The items that are there already, without waiting: more than one
        means the bridge is behind."""
        waiting: List[simwire.Item] = []
        while len(waiting) < BATCH:
            item = client.receive(timeout=0)
            if item is None:
                break
            waiting.append(item)
        return waiting

    def _take(self, item: simwire.Item, newest: bool = True) -> None:
        if isinstance(item, simwire.Data):
            self._data(item, newest)
        elif isinstance(item, simwire.Event):
            link, topics = self._link, self._topics
            if link is not None and topics is not None:
                link.publish_event(topics.event(item.name), event_text(item.data))
        elif isinstance(item, simwire.Opened):
            if self._topics is None:
                self._name_topics(item.application_name)
            self._simulator(True, 'connected to the simulator "%s"' % item.application_name)
        elif isinstance(item, simwire.Quit):
            self._simulator(False, "the simulator quit; waiting for it to come back")
        elif isinstance(item, simwire.Refused):
            LOG.warning(
                "the simulator refused %s: %s",
                item.call or "a request (send id %d)" % item.send_id,
                item.code.name,
            )

    def _name_topics(self, application_name: str) -> None:
        """With no prefix given, the topics take the simulator's name."""
        topics = Topics(default_prefix(application_name))
        self._topics = topics
        self._routes = {
            request_id: route._replace(
                topics=tuple(topics.datum(f, route.object_id) for f in route.fields)
            )
            for request_id, route in self._routes.items()
        }
        self._open_broker(topics)

    def _simulator(self, up: bool, note: str) -> None:
        if up == self._simulator_up:
            return
        self._simulator_up = up
        (LOG.info if up else LOG.warning)(note)
        link, topics = self._link, self._topics
        if link is not None and topics is not None:
            link.publish_retained(topics.status, (ONLINE if up else OFFLINE).encode())

    def _data(self, item: "simwire.Data[Any]", newest: bool = True) -> None:
        """Publishes a sample: its JSON message always, its datums' values
        unless a newer sample of the same request is there already."""
        route = self._routes.get(item.request.request_id)
        link = self._link
        if route is None or link is None:
            return
        values = tuple(item.values)
        moment = time.time()
        if not newest:
            self.superseded += 1
            route = route._replace(topics=())
        if self._filter.passes_all:
            for topic, value in zip(route.topics, values):
                link.publish_retained(topic, value_text(value))
            link.publish_sample(
                route.key,
                self._topics_data(),
                sample_json(moment, item.object_id, route.fields, values),
            )
            return
        now = time.monotonic()
        for topic, value in zip(route.topics, values):
            out = _Out(False, topic, topic, value, moment, item.object_id, route.fields)
            if self._filter.offer(topic, value, out, now):
                self._publish(out)
        out = _Out(
            True, route.key, self._topics_data(), values, moment, item.object_id, route.fields
        )
        if self._filter.offer(route.key, values, out, now):
            self._publish(out)

    def _topics_data(self) -> str:
        assert self._topics is not None
        return self._topics.data

    def _publish(self, out: _Out) -> None:
        link = self._link
        if link is None:
            return
        if out.sample:
            payload = sample_json(out.moment, out.object_id, out.fields, out.value)
            link.publish_sample(out.key, out.topic, payload)
        else:
            link.publish_retained(out.topic, value_text(out.value))

    def _finish(self) -> None:
        link, topics = self._link, self._topics
        self._simulator_up = False
        if link is not None and topics is not None:
            link.close((topics.status, OFFLINE.encode()))
            LOG.info(
                "stopped: %d messages published, %d events dropped while the broker was away%s",
                link.published,
                self._backlog.dropped_total,
                ", %d dropped while it was slow" % link.overflowed if link.overflowed else "",
            )
            if self.superseded:
                LOG.info(
                    "the bridge was behind the simulator: the values of %d samples were "
                    "superseded by newer ones before they went out",
                    self.superseded,
                )
        self._running = False
