"""The high-level client: data sets decoded into named tuples, items, refusals
named by their call, time-outs, interrupt, closing."""

import functools
import gc
import socket
import struct
import threading
import time
import weakref

import pytest

import simwire
from simwire import DATATYPE, EXCEPTION, PERIOD, RECV_ID
from simwire.client import TIMED_OUT
from simwire.standin import messages

from support.client import WAIT, connect_opened, next_item
from support.waiting import wait_until


def text_field(data, width):
    return data + b"\0" * (width - len(data))


# (datum type, value bytes on the wire, decoded value)
VALUES = [
    (DATATYPE.INT32, struct.pack("<i", -5), -5),
    (DATATYPE.INT64, struct.pack("<q", -(2**40)), -(2**40)),
    (DATATYPE.FLOAT32, struct.pack("<f", 1.5), 1.5),
    (DATATYPE.FLOAT64, struct.pack("<d", -2.25), -2.25),
    (DATATYPE.STRING8, b"12345678", "12345678"),  # no NUL left: the whole field
    (DATATYPE.STRING32, text_field("Ünïcode".encode(), 32), "Ünïcode"),
    (DATATYPE.STRING64, text_field(b"\xff\xferaw", 64), b"\xff\xferaw"),  # not UTF-8
    (DATATYPE.STRING128, text_field(b"cut\0after", 128), "cut"),
    (DATATYPE.STRING256, text_field(b"a" * 255, 256), "a" * 255),
    (DATATYPE.STRING256, b"b" * 256, "b" * 256),
    (DATATYPE.STRING260, text_field(b"c" * 256, 260), "c" * 256),
    (DATATYPE.STRING260, text_field(b"", 260), ""),
]


@pytest.fixture
def peer_client(standin):
    """A client of the bare test peer, its Opened item taken."""
    client = connect_opened()
    connection = standin.wait_for_connection()
    yield client, connection
    client.close()


def test_every_supported_type_decodes_into_the_named_tuple(peer_client):
    client, connection = peer_client
    data_set = client.data_set(
        *[("DATUM %d" % i, None, datatype) for i, (datatype, _, _) in enumerate(VALUES)]
    )
    request = client.request(data_set, object_id=7)
    connection.wait_for_packets(1 + len(VALUES) + 1)
    values = b"".join(wire for _, wire, _ in VALUES)
    connection.send(messages.simobject_data(request.request_id, 7, data_set.define_id, values))
    item = next_item(client)
    assert isinstance(item, simwire.Data)
    assert item.request is request and item.request.data_set is data_set
    assert (item.object_id, item.entry, item.count) == (7, 1, 1)
    assert list(item.values) == [value for _, _, value in VALUES]
    assert [type(v) for v in item.values] == [type(value) for _, _, value in VALUES]
    assert item.values._asdict()["datum_0"] == -5 and item.values.datum_3 == -2.25


def test_messages_that_match_nothing_come_out_raw_and_nothing_is_read_beyond_them(peer_client):
    client, connection = peer_client
    data_set = client.data_set(("A", None, DATATYPE.INT64), ("B", None, DATATYPE.STRING8))
    request = client.request(data_set)
    connection.wait_for_packets(4)
    sent = [
        messages.message(RECV_ID.EVENT_FRAME, b"\1\0\0\0" * 4),  # a kind without an item
        messages.simobject_data(request.request_id, 1, data_set.define_id, b"\0" * 15),  # short
        messages.simobject_data(99, 1, data_set.define_id, b"\0" * 16),  # no such request
        messages.event_message(event_id=42),  # no such subscription
        messages.message(RECV_ID.EXCEPTION, b"\0" * 4),  # shorter than its record
    ]
    for data in sent:
        connection.send(data)
    for data in sent:
        item = next_item(client)
        assert isinstance(item, simwire.Raw)
        header = item.message.as_base()
        assert (header.dwID, header.dwSize) == struct.unpack_from("<I", data, 8) + (len(data),)
    # The client goes on: a well-formed answer after the bad ones decodes.
    connection.send(
        messages.simobject_data(
            request.request_id, 1, data_set.define_id, struct.pack("<q", 3) + b"x" * 8
        )
    )
    assert next_item(client).values == (3, "xxxxxxxx")


class CountingTakes:
    """Stands in for the client's connection, counting its takes."""

    def __init__(self, connection):
        self.connection = connection
        self.takes = 0

    def take(self, limit, timeout):
        self.takes += 1
        return self.connection.take(limit, timeout)

    def __getattr__(self, name):
        return getattr(self.connection, name)


def test_iteration_takes_items_in_batches_not_one_crossing_per_message(peer_client):
    client, connection = peer_client
    data_set = client.data_set(("A", None, DATATYPE.INT64))
    request = client.request(data_set)
    connection.wait_for_packets(3)
    count = 1000
    connection.send(
        b"".join(
            messages.simobject_data(request.request_id, n, data_set.define_id, struct.pack("<q", n))
            for n in range(count)
        )
    )
    counting = client._conn = CountingTakes(client._conn)
    seen = []
    for item in client:
        seen.append(item.values.a)
        if len(seen) == count:
            break
    assert seen == list(range(count))
    assert counting.takes <= count // 20, "one crossing per message rather than per batch"


@pytest.mark.parametrize(
    "datum, field",
    [
        ("CABIN TEMPERATURE", "cabin_temperature"),
        ("FUEL TANK:2", "fuel_tank_2"),
        ("  plane  --  Alt ", "plane_alt"),
        ("2ND RADIO", "v_2nd_radio"),
        ("class", "class_"),
    ],
)
def test_field_names_derive_from_datum_names(datum, field):
    assert simwire.datasets.field_name(datum) == field


@pytest.mark.parametrize(
    "datums, named, error, words",
    [
        ((("A", None, DATATYPE.STRINGV),), {}, ValueError, "STRINGV has no fixed layout"),
        ((("A", None, DATATYPE.LATLONALT),), {}, ValueError, "LATLONALT has no fixed layout"),
        ((("A", None, 4),), {}, TypeError, "DATATYPE member"),
        ((("A",),), {}, TypeError, "(name, unit)"),
        (("ALTITUDE",), {}, TypeError, "(name, unit)"),
        ((("A", None), ("a", None)), {}, ValueError, "field name 'a'"),
        ((), {}, ValueError, "at least one datum"),
        ((("A" * 256, None),), {}, ValueError, "256 bytes"),
        ((("A\0B", None),), {}, ValueError, "NUL"),
        ((("A", 5),), {}, TypeError, "unit must be str"),
        ((), {"_hidden": ("A", None)}, ValueError, "may not start with '_'"),
    ],
)
def test_unusable_datums_are_refused_at_declaration(peer_client, datums, named, error, words):
    client, connection = peer_client
    with pytest.raises(error) as caught:
        client.data_set(*datums, **named)
    assert words in str(caught.value)
    # Nothing was sent: the next request spends send id 2.
    client.subscribe("Frame")
    assert messages.parse_request(connection.wait_for_packets(2)[1]).send_id == 2


def test_refusals_name_the_call_and_object_that_caused_them(start_simulator):
    start_simulator()
    client = connect_opened()
    good = client.data_set(altitude=("ALTITUDE", "feet"))
    bad_name = client.data_set(("NO SUCH DATUM", None))
    bad_unit = client.data_set(heading=("HEADING", "furlongs"))
    bogus = client.subscribe("Bogus")
    request = client.request(good, object_id=12345)
    refusals = {}
    while len(refusals) < 4:
        item = next_item(client)
        if isinstance(item, simwire.Refused):
            refusals[item.call] = item
    expected = {
        "data_set(no_such_datum=('NO SUCH DATUM', None, DATATYPE.FLOAT64))": (
            bad_name,
            EXCEPTION.NAME_UNRECOGNIZED,
            2,
        ),
        "data_set(heading=('HEADING', 'furlongs', DATATYPE.FLOAT64))": (
            bad_unit,
            EXCEPTION.NAME_UNRECOGNIZED,
            3,
        ),
        "subscribe('Bogus')": (bogus, EXCEPTION.NAME_UNRECOGNIZED, 2),
        "request(<DataSet 1 (altitude)>, object_id=12345, period=PERIOD.SECOND, changed=False)": (
            request,
            EXCEPTION.UNRECOGNIZED_ID,
            3,
        ),
    }
    assert sorted(refusals) == sorted(expected)
    for call, (source, code, index) in expected.items():
        assert (refusals[call].source, refusals[call].code, refusals[call].index) == (
            source,
            code,
            index,
        ), call
    client.close()


def test_data_events_requests_and_cancelling_against_the_simulator(start_simulator):
    simulator = start_simulator(run_clock=False)
    with simwire.connect("data", timeout=WAIT) as client:
        opened = next_item(client)
        assert opened == simwire.Opened("SimWire stand-in", (1, 0, 0, 0), (11, 0, 62651, 3))
        data_set = client.data_set(
            ("TITLE", None, DATATYPE.STRING64), alt=("ALTITUDE", "feet", DATATYPE.INT32)
        )
        every_frame = client.request(data_set, period=PERIOD.SIM_FRAME)
        by_type = client.request_by_type(data_set)
        frames = client.subscribe("Frame")
        first = next_item(client, simwire.Data)
        assert first.request is every_frame and isinstance(first.values.title, str)
        assert isinstance(first.values.alt, int)
        entries = [next_item(client, simwire.Data) for _ in range(3)]
        assert [(d.request, d.entry, d.count) for d in entries] == [
            (by_type, n, 3) for n in (1, 2, 3)
        ]
        (session,) = simulator.wait_for_sessions(1)
        wait_until(lambda: 1 in session.subscriptions)
        simulator.advance(1)
        kinds = {type(next_item(client)) for _ in range(2)}
        assert kinds == {simwire.Data, simwire.Event}
        every_frame.cancel()
        frames.cancel()
        wait_until(lambda: not session.requests and not session.subscriptions)
        simulator.advance(1)
        assert client.receive(timeout=0.3) is None


def test_a_receive_with_a_time_out_returns_none_when_nothing_comes(peer_client):
    client, _ = peer_client
    for timeout in (0, 0.3):
        start = time.monotonic()
        assert client.receive(timeout=timeout) is None
        assert timeout <= time.monotonic() - start + 0.01 < timeout + 2


def test_interrupt_and_close_from_another_thread_end_a_waiting_receive(peer_client):
    client, connection = peer_client
    for stop in (client.interrupt, client.close):
        results = []
        waiter = threading.Thread(
            target=lambda results=results: results.append(client.receive(timeout=WAIT))
        )
        waiter.start()
        time.sleep(0.2)
        stop()
        waiter.join(WAIT)
        assert not waiter.is_alive() and results == [None]
    connection.wait_client_closed()


def test_under_an_interrupt_storm_a_time_out_means_the_time_passed(peer_client):
    # Three threads interrupt while a fourth receives. receive returns None for
    # both, but the client tells them apart underneath (iteration and the
    # asyncio client rely on it): what it counts as a time-out must have
    # lasted its time, and the rest were interrupts.
    client, _ = peer_client
    stop = threading.Event()

    def storm() -> None:
        while not stop.is_set():
            client.interrupt()
            time.sleep(0)

    storms = [threading.Thread(target=storm) for _ in range(3)]
    for thread in storms:
        thread.start()
    outcomes = {"timed out": 0, "interrupted": 0}
    try:
        until = time.monotonic() + 1.5
        turn = 0
        while time.monotonic() < until:
            timeout = 2.0 if turn % 2 == 0 else 0.001
            turn += 1
            start = time.monotonic()
            taken = client._receive(timeout)
            took = time.monotonic() - start
            assert taken is None or taken is TIMED_OUT, taken
            if taken is TIMED_OUT:
                outcomes["timed out"] += 1
                assert took >= timeout * 0.999, "timed out after %.3f ms" % (took * 1000)
            else:
                outcomes["interrupted"] += 1
    finally:
        stop.set()
        for thread in storms:
            thread.join()
    assert outcomes["interrupted"] > 0


def test_an_interrupt_with_no_receive_waiting_ends_the_next_one(peer_client):
    client, connection = peer_client
    client.interrupt()
    assert client.receive(timeout=WAIT) is None
    assert client.receive(timeout=0.2) is None  # the interrupt was used up
    connection.send(messages.event_message(event_id=42))
    assert isinstance(next_item(client), simwire.Raw)


def test_closing_is_idempotent_and_a_closed_client_refuses_every_call(peer_client):
    client, connection = peer_client
    data_set = client.data_set(("A", None))
    request = client.request(data_set)
    subscription = client.subscribe("Frame")
    with client:
        assert client.connected and not client.closed
    assert client.closed and not client.connected
    client.close()
    connection.wait_client_closed()
    calls = [
        lambda: client.receive(),
        lambda: client.data_set(("A", None)),
        lambda: client.request(data_set),
        lambda: client.request_by_type(data_set),
        lambda: client.subscribe("Frame"),
        request.cancel,
        subscription.cancel,
        lambda: client.__enter__(),
        lambda: next(iter(client)),
    ]
    # Iterating agrees with receive: a loop over a closed client is an error,
    # not an empty stream that hides it.
    for call in calls:
        with pytest.raises(simwire.ClientClosed):
            call()
    assert issubclass(simwire.ClientClosed, ValueError)


def test_a_client_dropped_unclosed_with_a_request_is_collected_and_closes(standin):
    client = connect_opened()
    connection = standin.wait_for_connection()
    client.request(client.data_set(("ALTITUDE", "feet")))
    dropped = weakref.ref(client)
    del client
    gc.collect()
    assert dropped() is None
    assert connection.wait_client_closed(timeout=WAIT)


def test_iteration_ends_with_quit(start_simulator):
    simulator = start_simulator()
    client = simwire.connect("quitter", timeout=WAIT)
    simulator.wait_for_sessions(1)
    threading.Timer(0.3, simulator.close).start()
    items = list(client)
    assert isinstance(items[0], simwire.Opened) and isinstance(items[-1], simwire.Quit)
    client.close()


def test_no_simulator_says_what_was_tried(simwire_locations, tmp_path):
    with open(simwire_locations.registry, "w") as registry:
        registry.write("[SOFTWARE\\Simulator]\nSimWire_Port_IPv4=1\n")
    with pytest.raises(simwire.NoSimulator) as caught:
        simwire.connect("nobody", timeout=WAIT)
    error = caught.value
    assert isinstance(error, ConnectionRefusedError)
    assert error.winerror == simwire.status.E_FAIL
    text = str(error)
    for words in [
        "\\\\.\\pipe\\Simulator\\SimWire",
        simwire_locations.pipe_dir,
        "127.0.0.1 port 1",
        "::1 port (none): no port is published",
        simwire_locations.registry + ": found",
        "built-in settings",
    ]:
        assert words in text
    assert [a.transport for a in error.report.attempts] == ["pipe", "TCP IPv6", "TCP IPv4", "pipe"]


def test_a_configuration_index_lists_the_files_read(simwire_locations, tmp_path, monkeypatch):
    documents = tmp_path / "documents"
    documents.mkdir()
    (documents / "SimWire.cfg").write_text(
        "[SimWire.3]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=1\n"
    )
    monkeypatch.chdir(str(tmp_path))
    with pytest.raises(simwire.NoSimulator) as caught:
        simwire.connect("nobody", config_index=3, timeout=WAIT)
    report = caught.value.report
    assert report.config_read == (str(documents / "SimWire.cfg"),)
    assert str(tmp_path / "SimWire.cfg") in report.config_missing
    assert [(a.transport, a.target) for a in report.attempts][0] == ("TCP IPv4", "127.0.0.1 port 1")
    with pytest.raises(ValueError, match="no configuration file has its section"):
        simwire.connect("nobody", config_index=4, timeout=WAIT)


def test_a_connect_time_out_bounds_a_connect_that_blocks_and_closes_what_opens_late(
    simwire_locations,
):
    # A listener whose backlog is full: the kernel drops further connection
    # requests, so the client's TCP connect blocks inside the library.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(4):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        fillers.append(filler)
    with open(simwire_locations.registry, "w") as registry:
        registry.write("[SOFTWARE\\Simulator]\nSimWire_Port_IPv4=%d\n" % port)
    start = time.monotonic()
    with pytest.raises(simwire.ConnectTimeout) as caught:
        simwire.connect("late", timeout=0.5)
    assert time.monotonic() - start < 0.5 + 1.0
    assert isinstance(caught.value, simwire.NoSimulator) and isinstance(caught.value, TimeoutError)
    # Let the blocked connect through: the client that opens after the caller
    # gave up sends its handshake and is closed again.
    for filler in fillers:
        filler.close()
    listener.settimeout(WAIT)
    deadline = time.monotonic() + 10
    received = b""
    while time.monotonic() < deadline and not received:
        peer, _ = listener.accept()
        peer.settimeout(WAIT)
        chunks = []
        try:
            for chunk in iter(functools.partial(peer.recv, 4096), b""):
                chunks.append(chunk)
        except ConnectionResetError:  # a filler
            chunks = []
        received = b"".join(chunks)
        peer.close()
    assert len(received) == 16 + 256 + 24  # the whole handshake, then the end
    listener.close()


# A wrong type is a TypeError, a value out of range a ValueError; the message
# names the argument, what it takes and what it got.
BAD_CONNECT_ARGUMENTS = [
    (dict(name=b"bytes"), TypeError, "name must be str, not bytes"),
    (dict(name="x" * 256), ValueError, "name is 256 bytes in UTF-8; at most 255 fit"),
    (dict(config_index=-1), ValueError, "config_index must be an int from 0 to 4294967294, not -1"),
    (
        dict(config_index=True),
        TypeError,
        "config_index must be an int from 0 to 4294967294, not True",
    ),
    (
        dict(config_index="0"),
        TypeError,
        "config_index must be an int from 0 to 4294967294, not '0'",
    ),
    (dict(timeout=-1), ValueError, "timeout must be a number of seconds >= 0 or None, not -1"),
    (dict(timeout="1"), TypeError, "timeout must be a number of seconds >= 0 or None, not '1'"),
    (dict(timeout=float("nan")), ValueError, "timeout must be a number of seconds >= 0 or None"),
    (dict(backoff=(0, 1)), ValueError, "backoff must be a pair of numbers of seconds (first, "),
    (dict(backoff=(2, 1)), ValueError, "0 < first <= longest, not (2, 1)"),
    (dict(backoff=(1, float("inf"))), ValueError, "not (1, inf)"),
    (dict(backoff=1), TypeError, "backoff must be a pair"),
    (dict(backoff=(1, "2")), TypeError, "not (1, '2')"),
]


@pytest.mark.parametrize("arguments, error, message", BAD_CONNECT_ARGUMENTS)
def test_bad_connect_arguments_are_refused_before_anything_opens(
    simwire_locations, arguments, error, message
):
    arguments.setdefault("name", "x")
    with pytest.raises(error) as caught:
        simwire.connect(**arguments)
    assert message in str(caught.value)
    assert not isinstance(caught.value, simwire.Error)  # a mistake, not a failure


def test_requests_check_their_arguments(peer_client):
    client, _ = peer_client
    data_set = client.data_set(("A", None))
    other = connect_opened("other")
    try:
        for call, error in [
            (lambda: client.request(other.data_set(("A", None))), ValueError),
            (lambda: client.request(data_set, object_id=-1), ValueError),
            (lambda: client.request(data_set, object_id=1.0), TypeError),
            (lambda: client.request("data set"), TypeError),
            (lambda: client.receive(timeout="1"), TypeError),
            (lambda: client.receive(timeout=-1), ValueError),
            (lambda: client.request(data_set, period=4), TypeError),
            (lambda: client.subscribe("x" * 300), ValueError),
            (lambda: client.subscribe(None), TypeError),
        ]:
            with pytest.raises(error):
                call()
    finally:
        other.close()
