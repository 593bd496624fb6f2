"""One client of the stand-in simulator: what it defined, requested and
subscribed, and the answers it is owed.

Requests arrive on the I/O thread (``on_packets``), frames on the clock's
thread (``on_tick``); one lock keeps the two apart. Every answer goes to the
client's outbox, whose own thread writes it.

What the session refuses is answered with an exception message carrying the
request's send id, a code and an index. The index is the position of the
faulty argument in the ``Sim`` method's arguments, counted from 1, or 0 for
the request as a whole:

| request | refused when | code | index |
|---|---|---|---|
| any but the handshake | it comes before the handshake | UNOPENED | 0 |
| any | unknown packet id | UNRECOGNIZED_ID | 0 |
| | wrong size | SIZE_MISMATCH | 0 |
| | version other than 5 | VERSION_MISMATCH | 0 |
| add_to_data_definition | see ``definitions`` | | 2, 3, 4 |
| request_data_on_sim_object | undefined definition | UNRECOGNIZED_ID | 2 |
| | no such object | UNRECOGNIZED_ID | 3 |
| | period not a PERIOD | INVALID_ENUM | 4 |
| | flags other than CHANGED | INVALID_ENUM | 5 |
| request_data_on_sim_object_type | undefined definition | UNRECOGNIZED_ID | 2 |
| subscribe_to_system_event | unknown event name | NAME_UNRECOGNIZED | 2 |
| | id in use for this event | ALREADY_SUBSCRIBED | 1 |
| | id in use for another event | EVENT_ID_DUPLICATE | 1 |
| unsubscribe_from_system_event | id not subscribed | UNRECOGNIZED_ID | 1 |
"""

import threading
from typing import TYPE_CHECKING, Callable, Dict, List, Optional

try:
    from typing import Protocol
except ImportError:  # before 3.8: any object with the attributes will do
    Protocol = object  # type: ignore[assignment]

from .._plural import counted
from ..protocol_tables import DataType, ExceptionCode, Period, RecvId, RequestFlag, name_of
from . import messages, requests
from .connection import Connection
from .definitions import Definition
from .faults import Faults
from .names import key
from .outbox import Outbox
from .requests import RequestError

if TYPE_CHECKING:
    from .clock import Tick
    from .frames import Snapshot
    from .scenario import Scenario, SimObject


class Host(Protocol):
    """What a session needs of the simulator that serves it."""

    scenario: "Scenario"
    snapshot: "Snapshot"
    faults: Faults
    open_reply: bytes
    log: Optional[Callable[[str], None]]
    warn: Callable[[str], None]

    def remove_session(self, session: "Session") -> None:
        """Forgets a session whose connection ended."""


class DataRequest:
    """A periodic data request: what to send, for which object, how often."""

    def __init__(
        self, request: requests.RequestData, sim_object: "SimObject", period: Period
    ) -> None:
        self.request_id = request.request_id
        self.define_id = request.define_id
        self.sim_object = sim_object
        self.period = period
        self.flags = request.flags
        self.last: Optional[bytes] = None  # the value bytes sent last, for CHANGED

    @property
    def object_id(self) -> int:
        """The object's own id, also when the request named the user's as 0."""
        return self.sim_object.object_id

    def due(self, tick: "Tick") -> bool:
        """Whether the tick brings an answer."""
        if self.period == Period.SIM_FRAME:
            return tick.sim_frame
        if self.period == Period.VISUAL_FRAME:
            return tick.visual_frame
        if self.period == Period.SECOND:
            return tick.new_second
        return False


class Session:
    """One client: its definitions, requests and subscriptions, and its outbox."""

    def __init__(self, simulator: Host, connection: Connection, number: int) -> None:
        self.number = number
        self.connection = connection
        self.transport = connection.transport
        self.client_name: Optional[str] = None
        self.definitions: Dict[int, Definition] = {}
        self.requests: Dict[int, DataRequest] = {}  # request id -> the periodic ones
        self.subscriptions: Dict[int, str] = {}  # event id -> event key
        self._simulator = simulator
        self._lock = threading.Lock()
        self._closed = False
        self.outbox = Outbox(
            connection,
            simulator.faults.copy(),
            "simwire-standin-client-%d" % number,
            self._warn,
            self._log,
        )

    @property
    def closed(self) -> bool:
        """True once the connection has ended."""
        return self._closed

    # -- the connection's handler ---------------------------------------------

    def on_packets(self, packets: List[bytes]) -> None:
        """Serves a batch of requests."""
        for packet in packets:
            self._handle(packet)

    def on_framing_error(self, fault: str) -> None:
        """The stream cannot be cut into requests any more: the connection is dropped."""
        self._log("sent %s; the connection is dropped" % fault)
        self.outbox.inject("drop")

    def on_closed(self) -> None:
        """The connection ended."""
        self._closed = True
        self._simulator.remove_session(self)
        self.outbox.finish(0)
        self._log("gone")

    # -- requests ---------------------------------------------------------------

    def _handle(self, packet: bytes) -> None:
        send_id = requests.send_id_of(packet)
        description = "packet 0x%08X" % messages.parse_request(packet).packet_id
        try:
            request = requests.decode(packet)
            description = describe_request(request)
            with self._lock:
                if self.client_name is None and not isinstance(request, requests.Open):
                    raise RequestError(ExceptionCode.UNOPENED, 0, "no handshake yet")
                outcome = self._serve(request)
        except RequestError as error:
            self.outbox.put(messages.exception_message(error.code, send_id, error.index))
            outcome = "EXCEPTION %s index %d: %s" % (error.code.name, error.index, error.reason)
        except Exception as error:  # a fault of the stand-in's: it keeps serving
            self._warn("%s failed: %s: %s" % (description, type(error).__name__, error))
            self.outbox.put(messages.exception_message(ExceptionCode.ERROR, send_id, 0))
            outcome = "EXCEPTION ERROR index 0: the stand-in failed"
        self._log("send id %d: %s -> %s" % (send_id, description, outcome))

    def _serve(self, request: requests.AnyRequest) -> str:
        simulator = self._simulator
        if isinstance(request, requests.Open):
            self.client_name = request.application_name
            self.outbox.put(simulator.open_reply)
            return "open reply"
        if isinstance(request, requests.AddToDataDefinition):
            definition = self.definitions.get(request.define_id) or Definition()
            definition.add(
                simulator.scenario, request.datum_name, request.second_name, request.datum_type
            )
            self.definitions[request.define_id] = definition
            return "defined (%s)" % counted(definition.size, "byte")
        if isinstance(request, requests.RequestData):
            return self._request_data(request)
        if isinstance(request, requests.RequestDataByType):
            return self._request_by_type(request)
        if isinstance(request, requests.Subscribe):
            return self._subscribe(request)
        assert isinstance(request, requests.Unsubscribe)
        return self._unsubscribe(request)

    def _request_data(self, request: requests.RequestData) -> str:
        if request.period == Period.NEVER:
            stopped = self.requests.pop(request.request_id, None)
            return "stopped" if stopped else "nothing to stop"
        definition = self._definition(request.define_id)
        sim_object = self._simulator.scenario.object(request.object_id)
        if sim_object is None:
            raise RequestError(ExceptionCode.UNRECOGNIZED_ID, 3, "no object %d" % request.object_id)
        try:
            period = Period(request.period)
        except ValueError:
            raise RequestError(ExceptionCode.INVALID_ENUM, 4, "no period %d" % request.period)
        # On a plain int: from 3.11 on, ~ of an IntFlag keeps only its known bits.
        if request.flags & ~int(RequestFlag.CHANGED):
            raise RequestError(
                ExceptionCode.INVALID_ENUM, 5, "flags 0x%X: only CHANGED is served" % request.flags
            )
        data_request = DataRequest(request, sim_object, period)
        replaced = self.requests.pop(request.request_id, None)
        self._answer(data_request, definition, self._simulator.snapshot)
        if period != Period.ONCE:
            self.requests[request.request_id] = data_request
        return "%s%s" % (
            "answered" if period == Period.ONCE else "every " + period.name,
            ", replacing the request before" if replaced else "",
        )

    def _request_by_type(self, request: requests.RequestDataByType) -> str:
        definition = self._definition(request.define_id)
        self.requests.pop(request.request_id, None)
        snapshot = self._simulator.snapshot
        objects = self._simulator.scenario.objects
        for number, sim_object in enumerate(objects, start=1):
            self.outbox.put(
                messages.simobject_data(
                    request.request_id,
                    sim_object.object_id,
                    request.define_id,
                    definition.encode(snapshot, sim_object),
                    entry_number=number,
                    out_of=len(objects),
                    by_type=True,
                )
            )
        return "answered for %s" % counted(len(objects), "object")

    def _definition(self, define_id: int) -> Definition:
        definition = self.definitions.get(define_id)
        if definition is None:
            raise RequestError(ExceptionCode.UNRECOGNIZED_ID, 2, "no definition %d" % define_id)
        return definition

    def _subscribe(self, request: requests.Subscribe) -> str:
        scenario = self._simulator.scenario
        if not scenario.has_event(request.event_name):
            raise RequestError(
                ExceptionCode.NAME_UNRECOGNIZED, 2, "no event %r" % request.event_name
            )
        wanted = key(request.event_name)
        taken = self.subscriptions.get(request.event_id)
        if taken == wanted:
            raise RequestError(
                ExceptionCode.ALREADY_SUBSCRIBED,
                1,
                "event id %d is subscribed to it already" % request.event_id,
            )
        if taken is not None:
            raise RequestError(
                ExceptionCode.EVENT_ID_DUPLICATE, 1, "event id %d is in use" % request.event_id
            )
        self.subscriptions[request.event_id] = wanted
        return "subscribed"

    def _unsubscribe(self, request: requests.Unsubscribe) -> str:
        if self.subscriptions.pop(request.event_id, None) is None:
            raise RequestError(
                ExceptionCode.UNRECOGNIZED_ID, 1, "event id %d is not subscribed" % request.event_id
            )
        return "unsubscribed"

    # -- frames -------------------------------------------------------------------

    def on_tick(self, snapshot: "Snapshot", fired: Dict[str, int]) -> None:
        """Sends what the tick brings: fired events and the requests due."""
        with self._lock:
            if self._closed or not self.outbox.alive:
                return
            for event_id, event_key in self.subscriptions.items():
                if event_key in fired:
                    self.outbox.put(messages.event_message(event_id, fired[event_key]))
            for data_request in self.requests.values():
                if data_request.due(snapshot.tick):
                    definition = self.definitions.get(data_request.define_id)
                    if definition is not None:
                        self._answer(data_request, definition, snapshot)

    def fire(self, event_key: str, data: int) -> bool:
        """Sends an event now, if the client subscribed to it; says whether it did."""
        sent = False
        with self._lock:
            if self._closed or not self.outbox.alive:
                return False
            for event_id, subscribed in self.subscriptions.items():
                if subscribed == event_key:
                    self.outbox.put(messages.event_message(event_id, data))
                    sent = True
        return sent

    def _answer(
        self, data_request: DataRequest, definition: Definition, snapshot: "Snapshot"
    ) -> None:
        data = definition.encode(snapshot, data_request.sim_object)
        if data_request.flags & RequestFlag.CHANGED and data == data_request.last:
            return
        data_request.last = data
        self.outbox.put(
            messages.simobject_data(
                data_request.request_id,
                data_request.object_id,
                data_request.define_id,
                data,
                flags=data_request.flags,
            )
        )

    def quit(self) -> None:
        """The simulator shuts down: the client is told so."""
        self.outbox.put(messages.message(RecvId.QUIT))

    # -- log ------------------------------------------------------------------------

    def describe(self) -> str:
        """The client as the log names it: number, name and transport."""
        name = "" if self.client_name is None else ' "%s"' % self.client_name
        return "client %d%s (%s)" % (self.number, name, self.transport)

    def _log(self, text: str) -> None:
        log = self._simulator.log
        if log is not None:
            log("%s: %s" % (self.describe(), text))

    def _warn(self, text: str) -> None:
        self._simulator.warn("client %d: %s" % (self.number, text))


def describe_request(request: requests.AnyRequest) -> str:
    """The request as the Python call that sends it."""
    if isinstance(request, requests.Open):
        return 'open("%s")' % request.application_name
    if isinstance(request, requests.AddToDataDefinition):
        return 'add_to_data_definition(%d, "%s", "%s", %s)' % (
            request.define_id,
            request.datum_name,
            request.second_name,
            name_of(DataType, request.datum_type),
        )
    if isinstance(request, requests.RequestData):
        return "request_data_on_sim_object(%d, %d, %d, %s, %d)" % (
            request.request_id,
            request.define_id,
            request.object_id,
            name_of(Period, request.period),
            request.flags,
        )
    if isinstance(request, requests.RequestDataByType):
        return "request_data_on_sim_object_type(%d, %d)" % (request.request_id, request.define_id)
    if isinstance(request, requests.Subscribe):
        return 'subscribe_to_system_event(%d, "%s")' % (request.event_id, request.event_name)
    assert isinstance(request, requests.Unsubscribe)
    return "unsubscribe_from_system_event(%d)" % request.event_id
