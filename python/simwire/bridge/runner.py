"""The bridge itself: a reconnecting client of the simulator on one side, a
broker connection on the other, and the loop that carries each value and
event across: rounded to its precision, then through the publish filters
(one for the datums' topics, one for the data sets' JSON samples)."""

import logging
import math
import threading
import time
from typing import (
    Any,
    Dict,
    Hashable,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Set,
    Tuple,
)

import simwire
from simwire import DATATYPE, PERIOD
from simwire.datasets import DatumSpec, encode_text, field_name, parse_datum

from .backlog import Backlog
from .broker import KEEPALIVE, BrokerLink, Outgoing, check_broker
from .discovery import Announced, Discovery
from .filters import PublishFilter
from .payload import event_text, rounded_all, sample_json, value_text
from .settings import BrokerSettings
from .topics import OFFLINE, ONLINE, Topics, check_level, check_prefix, default_prefix

#: The name the bridge gives itself in the simulator's handshake.
APPLICATION_NAME = "simwire bridge"

#: How often the loop looks up from ``receive`` when nothing comes.
TICK = 0.25

#: The most items taken at once when more are there already.
BATCH = 256

#: How late a held value may go out, at most, for the loop to wake for it:
#: values due at nearly the same time go out together, and while samples
#: come (each frame) they go out with the next one anyway.
DUE_SLACK = 0.05

#: How often the loop looks up while messages wait for a slow broker link.
PUMP_TICK = 0.02

#: The most decimals a precision may ask for (a float has no more to give).
MAX_PRECISION = 17

#: Waiting for a simulator to come up: the first pause and the longest.
WAIT_START = 0.5
WAIT_LIMIT = 5.0

LOG = logging.getLogger("simwire.bridge")

#: The types whose values are numbers (the rest are text).
_NUMBER_TYPES = (DATATYPE.INT32, DATATYPE.INT64, DATATYPE.FLOAT32, DATATYPE.FLOAT64)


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
    places: Tuple[Optional[int], ...]  # decimals of each field (None: all)
    deadbands: Tuple[Optional[float], ...]  # each field's own (None: the bridge's)


class _Route(NamedTuple):
    """Where one request's values go."""

    key: Hashable  # the data set and object: the key of its samples
    object_id: int  # as requested: 0 is the user's object
    fields: Tuple[str, ...]
    topics: Tuple[str, ...]
    places: Tuple[Optional[int], ...]
    rounds: bool  # some field has a precision
    plan: int  # the data set's place in the bridge's list


class _Out(NamedTuple):
    """A sample held back by the filter, with what publishing it needs."""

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
    waiting: int = 0  # messages waiting for a slow broker link
    replaced: int = 0  # QoS 0 values replaced by newer ones while the link was slow
    waits: int = 0  # QoS 1: times taking values waited for a slow broker link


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
        heartbeat: Optional[float] = None,
        sample_rate: Optional[float] = None,
        precision: Optional[int] = None,
        discovery: Optional[str] = None,
        keepalive: Optional[int] = None,
        event_queue: int = 1000,
        config_index: Optional[int] = None,
        timeout: float = 10.0,
    ) -> None:
        """``rate``, ``changed``, ``deadband`` and ``heartbeat`` rule each
        datum's own topic (see ``PublishFilter``); ``sample_rate`` the JSON
        samples on ``PREFIX/data``; ``precision`` rounds every float (a data
        set's own precision wins); ``discovery`` announces the datums and
        events under that discovery prefix for home-automation hubs."""
        if not isinstance(broker, BrokerSettings):
            raise TypeError("broker must be a BrokerSettings, not %s" % type(broker).__name__)
        if qos not in (0, 1) or isinstance(qos, bool):
            raise ValueError("qos must be 0 or 1, not %r" % (qos,))
        if isinstance(event_queue, bool) or not isinstance(event_queue, int) or event_queue < 0:
            raise ValueError("event_queue must be a number of events, 0 or more")
        if not timeout > 0:
            raise ValueError("timeout must be a number of seconds above 0")
        encode_text(name, "the application name")
        self._check_precision(precision)
        if keepalive is None:
            keepalive = KEEPALIVE
        if isinstance(keepalive, bool) or not isinstance(keepalive, int):
            raise TypeError("keepalive must be an int number of seconds")
        if not 5 <= keepalive <= 65535:
            raise ValueError("keepalive must be 5 to 65535 seconds, not %d" % keepalive)
        self.precision = precision
        self.keepalive = keepalive
        self.heartbeat = heartbeat
        self.broker = broker
        self.name = name
        self.qos = qos
        self.config_index = config_index
        self.timeout = float(timeout)
        self._topics = Topics(prefix) if prefix is not None else None
        # A datum's value is held as its (topic, value): made for every datum
        # of every sample, it has to be cheap.
        self._filter: PublishFilter[Tuple[str, Any]] = PublishFilter(
            rate, changed, deadband, heartbeat
        )
        self._sample_filter: PublishFilter[_Out] = PublishFilter(sample_rate)
        self._discovery = discovery
        if discovery is not None:
            check_prefix(discovery)
        self._remove_discovery = False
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
        #: What this pass of the loop publishes, in order (see ``_flush``).
        self._pending: List[Outgoing] = []

    # -- what to carry -----------------------------------------------------

    @staticmethod
    def _check_precision(places: Optional[int]) -> None:
        if places is None:
            return
        if isinstance(places, bool) or not isinstance(places, int):
            raise TypeError("a precision must be an int number of decimals, not %r" % (places,))
        if not 0 <= places <= MAX_PRECISION:
            raise ValueError(
                "a precision must be 0 to %d decimals, not %d" % (MAX_PRECISION, places)
            )

    def data_set(
        self,
        *datums: DatumSpec,
        object_ids: Sequence[int] = (0,),
        period: PERIOD = PERIOD.SIM_FRAME,
        precision: Optional[Mapping[str, int]] = None,
        deadband: Optional[Mapping[str, float]] = None,
        **named_datums: DatumSpec,
    ) -> None:
        """Carries a data set for each of ``object_ids`` (0: the user's
        object), asked for every ``period``. Datums are written as for
        ``Client.data_set``; each field becomes a topic of its own, so field
        names may not repeat across data sets of the same object.
        ``precision`` and ``deadband`` map fields to their own decimals and
        deadband, in place of the bridge's."""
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
        places = dict(precision or {})
        bands = dict(deadband or {})
        for what, given_map in (("precision", places), ("deadband", bands)):
            unknown = sorted(set(given_map) - set(fields))
            if unknown:
                raise ValueError("a %s for fields not in the data set: %s" % (what, unknown))
        for value in places.values():
            self._check_precision(value)
        if bands and not self._filter.changed:
            raise ValueError("a deadband needs changed=True")
        for band in bands.values():
            if isinstance(band, bool) or not (band >= 0 and math.isfinite(band)):
                raise ValueError("a deadband must be a number of 0 or more, not %r" % (band,))
        for field in fields:
            self._fields[field] = self._fields.get(field, ()) + ids
        self._data_sets.append(
            _DataSetPlan(
                tuple(fields),
                tuple(givens),
                ids,
                period,
                tuple(places.get(f, self.precision) for f in fields),
                tuple(bands.get(f) for f in fields),
            )
        )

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
            0 if link is None else link.waiting,
            0 if link is None else link.replaced,
            0 if link is None else link.waits,
        )

    def stop(self) -> None:
        """Ends ``run`` soon; from any thread, or a signal handler."""
        self._stop.set()
        link = self._link
        if link is not None:
            link.release()  # a publish held back for a slow broker ends the wait
        client = self._client
        if client is not None:
            client.interrupt()

    # -- running -----------------------------------------------------------

    def remove_discovery(self, seconds: Optional[float] = None) -> None:
        """Sends an empty retained message on every config topic that
        ``discovery`` announces, so that hubs forget the sensors, and ends.
        Without a prefix, the simulator's name makes it: the bridge waits for
        the simulator as ``run`` does."""
        if self._discovery is None:
            raise ValueError("remove_discovery needs discovery= (the discovery prefix)")
        self._remove_discovery = True
        self.run(seconds)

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
            if self._stop.is_set():  # nothing more to do: discovery removed
                return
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
        announced = self._announced(topics)
        if self._remove_discovery:
            link = BrokerLink(self.broker, Backlog(0), LOG, qos=1, keepalive=self.keepalive)
            link.connect(self.timeout)
            self._link = link
            for topic, _ in announced:
                link.publish_retained(topic, b"")
            LOG.info(
                "removed %d discovery messages of the bridge under %s/",
                len(announced),
                topics.prefix,
            )
            self.stop()
            return
        for topic, payload in announced:
            self._backlog.keep(topic, payload)
        link = BrokerLink(
            self.broker,
            self._backlog,
            LOG,
            will=(topics.status, OFFLINE.encode()),
            qos=self.qos,
            keepalive=self.keepalive,
        )
        link.connect(self.timeout)
        self._link = link
        LOG.info("publishing under %s/", topics.prefix)
        if announced:
            LOG.info("announced %d sensors and events for discovery", len(announced))

    def _announced(self, topics: Topics) -> List[Tuple[str, bytes]]:
        """The discovery config messages of everything carried."""
        if self._discovery is None:
            return []
        discovery = Discovery(
            self._discovery,
            topic_prefix=topics.prefix,
            status_topic=topics.status,
            heartbeat=self.heartbeat,
            device_name="simwire bridge %s" % topics.prefix,
        )
        items: List[Announced] = []
        for plan in self._data_sets:
            for object_id in plan.object_ids:
                for field, given in zip(plan.fields, plan.datums):
                    datum = parse_datum(given, "datum")
                    text = datum.type not in _NUMBER_TYPES
                    key = field if not object_id else "%d_%s" % (object_id, field)
                    name = datum.name if not object_id else "%s (%d)" % (datum.name, object_id)
                    items.append(
                        Announced(
                            key,
                            name,
                            topics.datum(field, object_id),
                            None if text else datum.unit,
                            not text,
                        )
                    )
        for name in self._events:
            items.append(Announced("event_" + name, name, topics.event(name), None, False, True))
        return discovery.messages(items)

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
                    plan.places,
                    any(p is not None for p in plan.places),
                    number,
                )
                self._route_deadbands(self._routes[request.request_id], plan)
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
            for due in (self._filter.next_due(), self._sample_filter.next_due()):
                if due is not None:
                    wait = min(wait, max(due - now, DUE_SLACK))
            link = self._link
            if link is not None and link.waiting:
                link.pump()
                wait = min(wait, PUMP_TICK)
            item = client.receive(timeout=wait)
            if item is not None:
                batch = [item] + self._waiting(client)
                newest = newest_samples(batch)
                for index, taken in enumerate(batch):
                    self._take(taken, index in newest)
            if self._simulator_up and not client.connected:
                self._simulator(False, "lost the simulator; waiting for it to come back")
            now = time.monotonic()
            self._pending.extend(
                (None, topic, value_text(value)) for topic, value in self._filter.due(now)
            )
            for out in self._sample_filter.due(now):
                self._publish(out)
            self._flush()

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
        if self._remove_discovery and self._link is not None:
            return  # the announcements are gone, and nothing else is to go out
        if isinstance(item, simwire.Data):
            self._data(item, newest)
        elif isinstance(item, simwire.Event):
            link, topics = self._link, self._topics
            if link is not None and topics is not None:
                self._flush()
                link.publish_event(topics.event(item.name), event_text(item.data))
        elif isinstance(item, simwire.Opened):
            if self._topics is None:
                self._name_topics(item.application_name)
                if self._remove_discovery:
                    return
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
        for route in self._routes.values():
            self._route_deadbands(route, self._data_sets[route.plan])
        self._open_broker(topics)

    def _route_deadbands(self, route: _Route, plan: _DataSetPlan) -> None:
        for topic, band in zip(route.topics, plan.deadbands):
            if band is not None:
                self._filter.deadbands[topic] = band

    def _simulator(self, up: bool, note: str) -> None:
        if up == self._simulator_up:
            return
        self._simulator_up = up
        (LOG.info if up else LOG.warning)(note)
        link, topics = self._link, self._topics
        if link is not None and topics is not None:
            self._flush()
            link.publish_retained(topics.status, (ONLINE if up else OFFLINE).encode())

    def _data(self, item: "simwire.Data[Any]", newest: bool = True) -> None:
        """Publishes a sample: its JSON message always, its datums' values
        unless a newer sample of the same request is there already."""
        route = self._routes.get(item.request.request_id)
        link = self._link
        if route is None or link is None:
            return
        values = tuple(item.values)
        if route.rounds:
            values = rounded_all(values, route.places)
        moment = time.time()
        if not newest:
            self.superseded += 1
            route = route._replace(topics=())
        pending = self._pending
        if self._filter.passes_all and self._sample_filter.passes_all:
            pending.extend((None, t, value_text(v)) for t, v in zip(route.topics, values))
            pending.append(
                (
                    route.key,
                    self._topics_data(),
                    sample_json(moment, item.object_id, route.fields, values),
                )
            )
            # Each sample in a burst of its own: a pass that is behind would
            # otherwise hand the library more than its window at once, and
            # the rest would take the outbox's slower way.
            self._flush()
            return
        now = time.monotonic()
        offer = self._filter.offer
        pending.extend(
            (None, topic, value_text(value))
            for topic, value in zip(route.topics, values)
            if offer(topic, value, (topic, value), now)
        )
        out = _Out(route.key, self._topics_data(), values, moment, item.object_id, route.fields)
        if self._sample_filter.offer(route.key, values, out, now):
            self._publish(out)

    def _topics_data(self) -> str:
        assert self._topics is not None
        return self._topics.data

    def _publish(self, out: _Out) -> None:
        """Adds a sample to what this pass publishes."""
        payload = sample_json(out.moment, out.object_id, out.fields, out.value)
        self._pending.append((out.key, out.topic, payload))

    def _flush(self) -> None:
        """Publishes what this pass gathered, in one burst."""
        pending = self._pending
        if not pending:
            return
        self._pending = []
        link = self._link
        if link is not None:
            link.publish_many(pending)

    def _finish(self) -> None:
        link, topics = self._link, self._topics
        self._simulator_up = False
        if link is not None and topics is not None:
            link.close((topics.status, OFFLINE.encode()))
            if self._remove_discovery:
                # Waited for: the broker took every removal before it.
                link.close((topics.status, OFFLINE.encode()))
                self._running = False
                return
            slow = ""
            if link.replaced or link.slow_events_dropped:
                slow += "; while the link was slow, %d values were replaced by newer ones" % (
                    link.replaced
                )
                slow += " and %d events dropped" % link.slow_events_dropped
            if link.waits:
                slow += "; taking values waited %d times for a slow link" % link.waits
            LOG.info(
                "stopped: %d messages published, %d events dropped while the broker was away%s%s",
                link.published,
                self._backlog.dropped_total,
                ", %d dropped while it was slow" % link.overflowed if link.overflowed else "",
                slow,
            )
            if self.superseded:
                LOG.info(
                    "the bridge was behind the simulator: the values of %d samples were "
                    "superseded by newer ones before they went out",
                    self.superseded,
                )
        self._running = False
