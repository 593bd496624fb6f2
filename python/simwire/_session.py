"""The protocol core that the client and the asyncio client share.

A ``Session`` knows everything about one client except how to wait: it
assigns the ids, keeps the data sets, requests and subscriptions and the
list replayed after a reconnect, remembers what each send id was for, turns
the native bridge's records into items and refusals into words, and holds
the back-off between tries. It never waits and does no I/O: what is to be
sent comes back as ``Command`` values that the client runs on its
connection, and the client hands in what it took.
"""

import collections
import logging
from typing import (
    Any,
    Callable,
    Dict,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Set,
    Tuple,
    Type,
    Union,
)

import simwire._arguments as _arguments
import simwire._connection as _connection

from ._backoff import Backoff
from ._native import EXCEPTION, PERIOD
from ._refusals import Sent, reason
from .datasets import (
    DataSet,
    Datum,
    Request,
    Subscription,
    encode_text,
    field_name,
    parse_datum,
)
from .items import Data, Event, Item, Opened, Quit, Raw, Refused
from .protocol_tables import RequestFlag

log = logging.getLogger("simwire")

#: Send ids remembered for naming refused calls.
SENT_MEMORY = 4096

_CHANGED = int(RequestFlag.CHANGED)
_new_tuple = tuple.__new__

Replayable = Union[DataSet[Any], Request[Any], Subscription]


_Connection = _connection.Connection


class Command(NamedTuple):
    """One call on the native connection: the method (of ``Connection``), its
    arguments, and what the send id it returns is for (None: the call sends
    nothing)."""

    method: Callable[..., Any]
    arguments: Tuple[Any, ...]
    sent: Optional[Sent] = None

    def run(self, connection: "_connection.Connection") -> Any:
        """Calls the method on ``connection``; what it returns."""
        return self.method(connection, *self.arguments)


def _text(data: bytes) -> str:
    return data.decode("utf-8", "replace")


def _is_record_class(candidate: Any) -> bool:
    return (
        isinstance(candidate, type)
        and issubclass(candidate, tuple)
        and isinstance(getattr(candidate, "_fields", None), tuple)
    )


class Session:
    """The state of one client, connection aside; see the module's docstring.
    ``owner`` is the client that data sets, requests and subscriptions name;
    their ``cancel()`` calls the owner's ``cancel_request`` or
    ``cancel_subscription``."""

    def __init__(
        self,
        owner: object,
        backoff: Tuple[float, float],
        cancel_request: Callable[[Request[Any]], None],
        cancel_subscription: Callable[[Subscription], None],
    ) -> None:
        self.owner = owner
        self._cancel_request = cancel_request
        self._cancel_subscription = cancel_subscription
        self.backoff = Backoff(backoff)
        self.data_sets: Dict[int, DataSet[Any]] = {}
        self.requests: Dict[int, Request[Any]] = {}
        self.subscriptions: Dict[int, Subscription] = {}
        self.replay: List[Replayable] = []
        self._sent: collections.OrderedDict[int, Sent] = collections.OrderedDict()
        self._next_ids = {"define": 1, "request": 1, "event": 1}
        self._warned: Set[str] = set()
        # Why each data set was refused on this connection, so that the
        # refusal of a request for it can say it follows from that one.
        self._refused_data_sets: Dict[int, str] = {}

    def _take_id(self, kind: str) -> int:
        value = self._next_ids[kind]
        self._next_ids[kind] = value + 1
        return value

    # -- what the caller declares ------------------------------------------------

    def new_data_set(self, datums: Sequence[Any], named_datums: Dict[str, Any]) -> DataSet[Any]:
        """A data set from the caller's datums: ``(Record, **named)`` with the
        caller's named tuple class, or datums and named datums."""
        record: Optional[Type[Any]] = None
        if datums and _is_record_class(datums[0]):
            record = datums[0]
            if len(datums) > 1:
                raise TypeError(
                    "data_set(Record, **named_datums) takes the datums as keywords only, "
                    "not %d more positional argument(s)" % (len(datums) - 1)
                )
            datums = ()
            wanted = list(record._fields)
            if sorted(wanted) != sorted(named_datums):
                raise ValueError(
                    "the datums of %s must be named exactly as its fields (%s), not (%s)"
                    % (record.__name__, ", ".join(wanted), ", ".join(named_datums))
                )
            # The values arrive in the record's field order.
            named_datums = {field: named_datums[field] for field in wanted}
        elif datums and isinstance(datums[0], type):
            raise TypeError(
                "the record class of a data set must be a typing.NamedTuple, not %s"
                % datums[0].__name__
            )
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
        data_set: DataSet[Any] = DataSet(
            self.owner, self._take_id("define"), parsed, fields, record
        )
        self.data_sets[data_set.define_id] = data_set
        self.replay.append(data_set)
        return data_set

    def check_data_set(self, data_set: Any) -> None:
        """``data_set`` must be one of this client's data sets."""
        if not isinstance(data_set, DataSet):
            raise TypeError("data_set must be a DataSet of this client, not %r" % (data_set,))
        if data_set.client is not self.owner:
            raise ValueError("%r is not a data set of this client" % (data_set,))

    def new_request(
        self, data_set: DataSet[Any], object_id: Any, period: Any, changed: bool, by_type: bool
    ) -> Request[Any]:
        """A request for ``data_set``'s values, registered and on the replay
        list unless it asks for nothing (``PERIOD.NEVER``)."""
        self.check_data_set(data_set)
        object_id = _arguments.whole_number(object_id, "object_id", 0, _arguments.U32_MAX)
        if not isinstance(period, PERIOD):
            raise TypeError("period must be a PERIOD member, not %r" % (period,))
        request: Request[Any] = Request(
            self.owner,
            self._cancel_request,
            self._take_id("request"),
            data_set,
            object_id,
            period,
            bool(changed),
            by_type,
        )
        self.requests[request.request_id] = request
        if request.period != PERIOD.NEVER:
            self.replay.append(request)
        return request

    def new_subscription(self, event_name: Any) -> Subscription:
        """A subscription to the event named ``event_name``."""
        encode_text(event_name, "event_name")
        subscription = Subscription(
            self.owner, self._cancel_subscription, self._take_id("event"), event_name
        )
        self.subscriptions[subscription.event_id] = subscription
        self.replay.append(subscription)
        return subscription

    def withdraw(self, thing: Union[Request[Any], Subscription]) -> bool:
        """Marks a request or subscription cancelled and leaves it out of the
        replay; False when it was cancelled already."""
        if not thing.active:
            return False
        thing.active = False
        if thing in self.replay:
            self.replay.remove(thing)
        return True

    # -- what to send --------------------------------------------------------------

    def data_set_commands(self, data_set: DataSet[Any]) -> List[Command]:
        """The calls that define ``data_set`` on a connection."""
        commands = [
            Command(
                _Connection.set_layout,
                (data_set.define_id, [int(d.type) for d in data_set.datums], data_set.record),
            )
        ]
        for field, datum in zip(data_set.fields, data_set.datums):
            commands.append(
                Command(
                    _Connection.define,
                    (
                        data_set.define_id,
                        datum.name.encode("utf-8"),
                        None if datum.unit is None else datum.unit.encode("utf-8"),
                        int(datum.type),
                    ),
                    Sent(
                        data_set,
                        "data_set(%s=(%r, %r, DATATYPE.%s))"
                        % (field, datum.name, datum.unit, datum.type.name),
                        datum,
                    ),
                )
            )
        return commands

    def request_commands(self, request: Request[Any]) -> List[Command]:
        """The calls that make ``request`` on a connection."""
        track = Command(_Connection.track_request, (request.request_id, request))
        sent = Sent(request, request.call_text())
        if request.by_type:
            ask = Command(
                _Connection.request_by_type, (request.request_id, request.data_set.define_id), sent
            )
        else:
            ask = Command(
                _Connection.request,
                (
                    request.request_id,
                    request.data_set.define_id,
                    request.object_id,
                    int(request.period),
                    _CHANGED if request.changed else 0,
                ),
                sent,
            )
        return [track, ask]

    def cancel_request_commands(self, request: Request[Any]) -> List[Command]:
        """The calls that stop ``request`` (a by-type request is only no
        longer tracked: it was answered once)."""
        commands = [Command(_Connection.track_request, (request.request_id, None))]
        if not request.by_type:
            commands.append(
                Command(
                    _Connection.request,
                    (
                        request.request_id,
                        request.data_set.define_id,
                        request.object_id,
                        int(PERIOD.NEVER),
                        0,
                    ),
                    Sent(request, "%r.cancel()" % (request,), cancel=True),
                )
            )
        return commands

    def subscription_commands(self, subscription: Subscription) -> List[Command]:
        """The calls that subscribe on a connection."""
        return [
            Command(_Connection.track_event, (subscription.event_id, True)),
            Command(
                _Connection.subscribe,
                (subscription.event_id, subscription.name.encode("utf-8")),
                Sent(subscription, "subscribe(%r)" % subscription.name),
            ),
        ]

    def cancel_subscription_commands(self, subscription: Subscription) -> List[Command]:
        """The calls that unsubscribe."""
        return [
            Command(_Connection.track_event, (subscription.event_id, False)),
            Command(
                _Connection.unsubscribe,
                (subscription.event_id,),
                Sent(subscription, "%r.cancel()" % (subscription,), cancel=True),
            ),
        ]

    def commands_for(self, thing: Replayable) -> List[Command]:
        """The calls that make a data set, request or subscription."""
        if isinstance(thing, DataSet):
            return self.data_set_commands(thing)
        if isinstance(thing, Request):
            return self.request_commands(thing)
        return self.subscription_commands(thing)

    def new_connection(self) -> List[Command]:
        """Forgets what belonged to the old connection; the calls that make
        everything on the replay list again, in the order it was made."""
        self._sent.clear()
        self._warned.clear()
        self._refused_data_sets.clear()
        commands: List[Command] = []
        for thing in self.replay:
            commands.extend(self.commands_for(thing))
        return commands

    def sent(self, send_id: int, what: Sent) -> None:
        """Remembers what a send id was for."""
        self._sent[send_id] = what
        while len(self._sent) > SENT_MEMORY:
            self._sent.popitem(last=False)

    # -- what came -----------------------------------------------------------------

    def items(self, records: Sequence[Any]) -> List[Item]:
        """The items of the records a take gave (finished data items pass)."""
        return [self._item(record) for record in records]

    def _item(self, record: Any) -> Item:
        kind = type(record)
        if kind is Data:
            return record  # type: ignore[no-any-return]
        if kind is _connection.EventFired:
            subscription = self.subscriptions[record.event_id]
            return Event(subscription, subscription.name, record.data)
        if kind is _connection.Refusal:
            return self._refused(record)
        if kind is _connection.OpenReply:
            return Opened(
                _text(record.application_name),
                tuple(record.application_version),
                tuple(record.server_version),
            )
        if kind is _connection.QuitNotice:
            return Quit()
        if kind is _connection.DataValues:
            # The named tuple's own constructor is a Python function: this is
            # what it does, without the call.
            return _new_tuple(
                Data,
                (
                    self.requests[record.request_id],
                    record.object_id,
                    record.entry,
                    record.count,
                    record.values,
                ),
            )
        fault = record.fault
        if fault and fault not in self._warned:
            self._warned.add(fault)  # once per kind of fault and connection
            log.warning("a message handed out raw: %s", fault)
        return Raw(record.message)

    def _refused(self, record: Any) -> Refused:
        sent = self._sent.get(record.send_id)
        code = EXCEPTION(record.code)
        earlier = None
        if sent is not None and isinstance(sent.source, Request):
            earlier = self._refused_data_sets.get(sent.source.data_set.define_id)
        refused = Refused(
            code,
            record.send_id,
            None if sent is None else sent.source,
            None if sent is None else sent.call,
            record.index,
        )
        refused._reason = reason(code, record.send_id, record.index, sent, earlier)
        if sent is not None and isinstance(sent.source, DataSet):
            self._refused_data_sets.setdefault(sent.source.define_id, refused._reason)
        log.info("refused (send id %d): %s", record.send_id, refused._reason)
        return refused
