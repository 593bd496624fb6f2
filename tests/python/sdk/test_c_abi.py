"""The C interface (simwire.h) loaded through ctypes, as another language's
binding loads the shared library: values read from the test peer, errors
(bad handles, a closed client, wrong index, type or buffer), time-out,
interrupt and a lost connection.

SIMWIRE_C_LIBRARY names the shared library (scripts/sdk-tests.sh builds and
installs one and sets it); without it the tests are skipped.
"""

import ctypes
import os
import struct
import threading
import time

import pytest

import simwire
from simwire import DATATYPE, EXCEPTION
from simwire.standin import StandIn, messages

LIBRARY = os.environ.get("SIMWIRE_C_LIBRARY", "")

pytestmark = pytest.mark.skipif(
    not os.path.isfile(LIBRARY),
    reason="SIMWIRE_C_LIBRARY names no built libsimwire shared library "
    "(scripts/sdk-tests.sh builds one and sets it)",
)

WAIT_MS = 5000

# Results (enum simwire_result_code).
OK, TIMEOUT, INTERRUPTED = 0, 1, 2
ERROR, INVALID_ARGUMENT, BAD_HANDLE, NO_SIMULATOR, CONNECT_TIMEOUT = -1, -2, -3, -4, -5
CONNECTION_LOST, CLIENT_CLOSED, BUFFER_TOO_SMALL, WRONG_TYPE, NOT_FOUND = -6, -7, -8, -9, -10

# Item kinds and sources (enum simwire_item_kind, simwire_source_kind).
ITEM_OPENED, ITEM_DATA, ITEM_EVENT, ITEM_REFUSED = 1, 2, 3, 4
SOURCE_SUBSCRIPTION = 3
PERIOD_SECOND = 4

# The library's status codes, as the signed numbers the C interface gives.
INVALID_ARG_STATUS = struct.unpack("<i", struct.pack("<I", 0x80070057))[0]
PIPE_BROKEN = struct.unpack("<i", struct.pack("<I", 0xC000014B))[0]
LINK_FAILED = struct.unpack("<i", struct.pack("<I", 0xC000013E))[0]

Handle = ctypes.c_void_p


class ConnectOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("config_index", ctypes.c_uint32),
        ("use_config_index", ctypes.c_int32),
        ("reconnect", ctypes.c_int32),
        ("wait", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
        ("timeout_ms", ctypes.c_int64),
        ("backoff_first_ms", ctypes.c_int64),
        ("backoff_longest_ms", ctypes.c_int64),
    ]


class Datum(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("unit", ctypes.c_char_p),
        ("field", ctypes.c_char_p),
        ("type", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
    ]


class Opened(ctypes.Structure):
    _fields_ = [
        ("application_name", ctypes.c_char_p),
        ("application_name_length", ctypes.c_size_t),
        ("application_version", ctypes.c_uint32 * 4),
        ("server_version", ctypes.c_uint32 * 4),
    ]


class Data(ctypes.Structure):
    _fields_ = [
        ("request_id", ctypes.c_uint32),
        ("data_set_id", ctypes.c_uint32),
        ("object_id", ctypes.c_uint32),
        ("entry", ctypes.c_uint32),
        ("count", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("field_count", ctypes.c_size_t),
        ("record_size", ctypes.c_size_t),
    ]


class Event(ctypes.Structure):
    _fields_ = [
        ("subscription_id", ctypes.c_uint32),
        ("data", ctypes.c_uint32),
        ("name", ctypes.c_char_p),
        ("name_length", ctypes.c_size_t),
    ]


class Refused(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_uint32),
        ("send_id", ctypes.c_uint32),
        ("index", ctypes.c_uint32),
        ("source_kind", ctypes.c_int32),
        ("source_id", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("call", ctypes.c_char_p),
        ("call_length", ctypes.c_size_t),
    ]


P = ctypes.POINTER
SIGNATURES = {
    "simwire_result_name": (ctypes.c_char_p, [ctypes.c_int32]),
    "simwire_last_error_text": (ctypes.c_char_p, []),
    "simwire_last_error_message": (
        ctypes.c_int32,
        [ctypes.c_char_p, ctypes.c_size_t, P(ctypes.c_size_t)],
    ),
    "simwire_last_error_status": (ctypes.c_int32, []),
    "simwire_version": (ctypes.c_char_p, []),
    "simwire_connect_options_init": (None, [P(ConnectOptions)]),
    "simwire_connect": (ctypes.c_int32, [ctypes.c_char_p, P(ConnectOptions), P(Handle)]),
    "simwire_client_close": (ctypes.c_int32, [Handle]),
    "simwire_client_free": (ctypes.c_int32, [Handle]),
    "simwire_client_closed": (ctypes.c_int32, [Handle, P(ctypes.c_int32)]),
    "simwire_client_connected": (ctypes.c_int32, [Handle, P(ctypes.c_int32)]),
    "simwire_client_interrupt": (ctypes.c_int32, [Handle]),
    "simwire_client_data_set": (ctypes.c_int32, [Handle, P(Datum), ctypes.c_size_t, P(Handle)]),
    "simwire_data_set_id": (ctypes.c_int32, [Handle, P(ctypes.c_uint32)]),
    "simwire_data_set_layout": (
        ctypes.c_int32,
        [Handle, P(ctypes.c_size_t), P(ctypes.c_size_t)],
    ),
    "simwire_data_set_field": (
        ctypes.c_int32,
        [Handle, ctypes.c_size_t, P(ctypes.c_char_p), P(ctypes.c_size_t), P(ctypes.c_int32)],
    ),
    "simwire_data_set_find": (ctypes.c_int32, [Handle, ctypes.c_char_p, P(ctypes.c_size_t)]),
    "simwire_data_set_free": (ctypes.c_int32, [Handle]),
    "simwire_client_request": (
        ctypes.c_int32,
        [Handle, Handle, ctypes.c_uint32, ctypes.c_int32, ctypes.c_int32, P(Handle)],
    ),
    "simwire_client_request_by_type": (ctypes.c_int32, [Handle, Handle, P(Handle)]),
    "simwire_request_id": (ctypes.c_int32, [Handle, P(ctypes.c_uint32)]),
    "simwire_request_cancel": (ctypes.c_int32, [Handle]),
    "simwire_request_free": (ctypes.c_int32, [Handle]),
    "simwire_client_subscribe": (ctypes.c_int32, [Handle, ctypes.c_char_p, P(Handle)]),
    "simwire_subscription_id": (ctypes.c_int32, [Handle, P(ctypes.c_uint32)]),
    "simwire_subscription_cancel": (ctypes.c_int32, [Handle]),
    "simwire_subscription_free": (ctypes.c_int32, [Handle]),
    "simwire_client_receive": (ctypes.c_int32, [Handle, ctypes.c_int64, P(Handle)]),
    "simwire_client_poll": (
        ctypes.c_int32,
        [Handle, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, P(ctypes.c_size_t)],
    ),
    "simwire_item_free": (ctypes.c_int32, [Handle]),
    "simwire_item_kind": (ctypes.c_int32, [Handle, P(ctypes.c_int32)]),
    "simwire_item_opened": (ctypes.c_int32, [Handle, P(Opened)]),
    "simwire_item_data": (ctypes.c_int32, [Handle, P(Data)]),
    "simwire_item_event": (ctypes.c_int32, [Handle, P(Event)]),
    "simwire_item_refused": (ctypes.c_int32, [Handle, P(Refused)]),
    "simwire_item_refused_reason": (
        ctypes.c_int32,
        [Handle, P(ctypes.c_char_p), P(ctypes.c_size_t)],
    ),
    "simwire_item_double": (ctypes.c_int32, [Handle, ctypes.c_size_t, P(ctypes.c_double)]),
    "simwire_item_float": (ctypes.c_int32, [Handle, ctypes.c_size_t, P(ctypes.c_float)]),
    "simwire_item_int32": (ctypes.c_int32, [Handle, ctypes.c_size_t, P(ctypes.c_int32)]),
    "simwire_item_int64": (ctypes.c_int32, [Handle, ctypes.c_size_t, P(ctypes.c_int64)]),
    "simwire_item_text": (
        ctypes.c_int32,
        [Handle, ctypes.c_size_t, P(ctypes.c_void_p), P(ctypes.c_size_t)],
    ),
    "simwire_item_copy_text": (
        ctypes.c_int32,
        [Handle, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, P(ctypes.c_size_t)],
    ),
    "simwire_item_find": (ctypes.c_int32, [Handle, ctypes.c_char_p, P(ctypes.c_size_t)]),
    "simwire_item_record": (
        ctypes.c_int32,
        [Handle, P(ctypes.c_void_p), P(ctypes.c_size_t)],
    ),
}


class Library:
    """The shared library with the signatures of simwire.h."""

    def __init__(self, path):
        self.dll = ctypes.CDLL(path)
        for name, (restype, argtypes) in SIGNATURES.items():
            function = getattr(self.dll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name[len("simwire_") :], function)

    def error(self):
        return self.last_error_text().decode()


@pytest.fixture(scope="module")
def lib():
    return Library(LIBRARY)


@pytest.fixture(params=["pipe", "tcp4"])
def transport(request):
    return request.param


def connect(lib, name=b"ctypes client", **settings):
    options = ConnectOptions()
    lib.connect_options_init(ctypes.byref(options))
    options.timeout_ms = WAIT_MS
    for key, value in settings.items():
        setattr(options, key, value)
    client = Handle()
    result = lib.connect(name, ctypes.byref(options), ctypes.byref(client))
    return result, client


def receive(lib, client, timeout_ms=WAIT_MS):
    item = Handle()
    result = lib.client_receive(client, timeout_ms, ctypes.byref(item))
    return result, item


def item_kind(lib, item):
    kind = ctypes.c_int32()
    assert lib.item_kind(item, ctypes.byref(kind)) == OK, lib.error()
    return kind.value


@pytest.fixture
def opened(lib, standin):
    """A client of the test peer whose Opened item was taken, and the peer's
    side of the connection."""
    result, client = connect(lib)
    assert result == OK, lib.error()
    connection = standin.wait_for_connection()
    result, item = receive(lib, client)
    assert result == OK and item_kind(lib, item) == ITEM_OPENED
    info = Opened()
    assert lib.item_opened(item, ctypes.byref(info)) == OK
    assert info.application_name[: info.application_name_length] == b"SimWire stand-in"
    assert list(info.server_version) == [11, 0, 62651, 3]
    lib.item_free(item)
    yield client, connection
    assert lib.client_free(client) == OK


def make_data_set(lib, client, *datums):
    array = (Datum * len(datums))(*[Datum(n, u, f, t, 0) for n, u, f, t in datums])
    data_set = Handle()
    result = lib.client_data_set(client, array, len(datums), ctypes.byref(data_set))
    return result, data_set


def handle_id(function, handle):
    value = ctypes.c_uint32()
    assert function(handle, ctypes.byref(value)) == OK
    return value.value


# (name, unit, field, type), value bytes on the wire, the getter and the value.
FIELDS = [
    ((b"COUNT", None, None, DATATYPE.INT32), struct.pack("<i", -5), "item_int32", -5),
    ((b"BIG", None, None, DATATYPE.INT64), struct.pack("<q", -(2**40)), "item_int64", -(2**40)),
    ((b"HALF", b"ratio", None, DATATYPE.FLOAT32), struct.pack("<f", 1.5), "item_float", 1.5),
    ((b"PLANE ALTITUDE", b"feet", None, 0), struct.pack("<d", -2.25), "item_double", -2.25),
    ((b"CODE", None, b"code", DATATYPE.STRING8), b"12345678", "item_text", b"12345678"),
    (
        (b"TITLE", None, None, DATATYPE.STRING32),
        "Ünï".encode() + b"\0" * 27,
        "item_text",
        "Ünï".encode(),
    ),
]


def send_values(lib, client, connection, object_id=7):
    """A data set of every field type, requested, and one data message for it."""
    result, data_set = make_data_set(lib, client, *[datum for datum, _, _, _ in FIELDS])
    assert result == OK, lib.error()
    request = Handle()
    assert (
        lib.client_request(client, data_set, object_id, PERIOD_SECOND, 0, ctypes.byref(request))
        == OK
    ), lib.error()
    connection.wait_for_packets(1 + len(FIELDS) + 1)
    values = b"".join(wire for _, wire, _, _ in FIELDS)
    connection.send(
        messages.simobject_data(
            handle_id(lib.request_id, request),
            object_id,
            handle_id(lib.data_set_id, data_set),
            values,
        )
    )
    result, item = receive(lib, client)
    assert result == OK and item_kind(lib, item) == ITEM_DATA
    return data_set, request, item, values


def read(lib, getter, item, index):
    if getter == "item_text":
        text, length = ctypes.c_void_p(), ctypes.c_size_t()
        result = lib.item_text(item, index, ctypes.byref(text), ctypes.byref(length))
        return result, ctypes.string_at(text, length.value) if result == OK else None
    value = {
        "item_int32": ctypes.c_int32,
        "item_int64": ctypes.c_int64,
        "item_float": ctypes.c_float,
        "item_double": ctypes.c_double,
    }[getter]()
    result = getattr(lib, getter)(item, index, ctypes.byref(value))
    return result, value.value


def test_every_field_type_reads_by_index_and_the_record_is_the_wire_bytes(lib, opened):
    client, connection = opened
    data_set, request, item, values = send_values(lib, client, connection)
    for index, (_, _, getter, expected) in enumerate(FIELDS):
        assert read(lib, getter, item, index) == (OK, expected), (index, lib.error())

    data = Data()
    assert lib.item_data(item, ctypes.byref(data)) == OK
    assert (data.request_id, data.data_set_id) == (
        handle_id(lib.request_id, request),
        handle_id(lib.data_set_id, data_set),
    )
    assert (data.object_id, data.entry, data.count) == (7, 1, 1)
    assert (data.field_count, data.record_size) == (len(FIELDS), len(values))
    record, size = ctypes.c_void_p(), ctypes.c_size_t()
    assert lib.item_record(item, ctypes.byref(record), ctypes.byref(size)) == OK
    assert ctypes.string_at(record, size.value) == values

    # Fields by field name or datum name, from the item and from the data set.
    index = ctypes.c_size_t()
    for name, expected in [(b"plane_altitude", 3), (b"PLANE ALTITUDE", 3), (b"code", 4)]:
        assert lib.item_find(item, name, ctypes.byref(index)) == OK and index.value == expected
        assert lib.data_set_find(data_set, name, ctypes.byref(index)) == OK
        assert index.value == expected
    field, length, kind = ctypes.c_char_p(), ctypes.c_size_t(), ctypes.c_int32()
    assert (
        lib.data_set_field(
            data_set, 5, ctypes.byref(field), ctypes.byref(length), ctypes.byref(kind)
        )
        == OK
    )
    assert (field.value, length.value, kind.value) == (b"title", 5, DATATYPE.STRING32)
    # Text copied out with its NUL, into a buffer just large enough.
    buffer = ctypes.create_string_buffer(9)
    assert lib.item_copy_text(item, 4, buffer, 9, ctypes.byref(length)) == OK
    assert (buffer.value, length.value) == (b"12345678", 8)
    for handle, free in [
        (item, lib.item_free),
        (request, lib.request_free),
        (data_set, lib.data_set_free),
    ]:
        assert free(handle) == OK


def test_wrong_reads_are_refused_with_a_message_naming_them(lib, opened):
    client, connection = opened
    _, _, item, _ = send_values(lib, client, connection)
    small = ctypes.create_string_buffer(8)
    needed = ctypes.c_size_t()
    index = ctypes.c_size_t()
    cases = [
        # (what, call, result, a word of the message)
        (
            "a double from an int64 field",
            lambda: read(lib, "item_double", item, 1)[0],
            WRONG_TYPE,
            "gives std::int64_t",
        ),
        (
            "an int32 from an int64 field",
            lambda: read(lib, "item_int32", item, 1)[0],
            WRONG_TYPE,
            "gives std::int64_t",
        ),
        ("text from a float64 field", lambda: read(lib, "item_text", item, 3)[0], WRONG_TYPE, "3"),
        (
            "an index past the last field",
            lambda: read(lib, "item_int32", item, 6)[0],
            NOT_FOUND,
            "6",
        ),
        (
            "an enormous index",
            lambda: read(lib, "item_int32", item, 2**63)[0],
            NOT_FOUND,
            "simwire_item_int32",
        ),
        (
            "a name the data set lacks",
            lambda: lib.item_find(item, b"nope", ctypes.byref(index)),
            NOT_FOUND,
            "nope",
        ),
        (
            "8 bytes of text into 8 bytes",
            lambda: lib.item_copy_text(item, 4, small, 8, ctypes.byref(needed)),
            BUFFER_TOO_SMALL,
            "8",
        ),
        (
            "an event from a data item",
            lambda: lib.item_event(item, ctypes.byref(Event())),
            WRONG_TYPE,
            "data",
        ),
        ("a NULL out-pointer", lambda: lib.item_double(item, 3, None), INVALID_ARGUMENT, "value"),
    ]
    for what, call, expected, word in cases:
        assert call() == expected, what
        assert word in lib.error(), (what, lib.error())
    assert needed.value == 8 and small.raw == b"\0" * 8  # the length needed; nothing written
    # A call that succeeds clears the thread's error.
    assert read(lib, "item_double", item, 3) == (OK, -2.25)
    assert lib.error() == "" and lib.last_error_status() == 0
    # Widening loses nothing: INT32 and FLOAT32 read as double, INT32 as int64.
    assert read(lib, "item_double", item, 0) == (OK, -5.0)
    assert read(lib, "item_double", item, 2) == (OK, 1.5)
    assert read(lib, "item_int64", item, 0) == (OK, -5)
    assert lib.error() == "" and lib.last_error_status() == 0
    lib.item_free(item)


def test_bad_handles_are_refused_never_followed(lib, opened):
    client, _ = opened
    result, data_set = make_data_set(lib, client, (b"A", None, None, 0))
    assert result == OK
    result, freed = make_data_set(lib, client, (b"B", None, None, 0))
    assert result == OK
    assert lib.data_set_free(freed) == OK
    item = Handle()
    value = ctypes.c_uint32()
    for what, handle in [
        ("NULL", None),
        ("a freed handle", freed),
        ("a number that was never a handle", 12345),
        ("an address of this process", ctypes.addressof(value)),
    ]:
        assert lib.data_set_id(handle, ctypes.byref(value)) == BAD_HANDLE, what
        assert "not a live data set handle" in lib.error()
        assert lib.client_receive(handle, 0, ctypes.byref(item)) == BAD_HANDLE, what
        assert not item.value
        # free takes NULL, as free() does
        assert lib.item_free(handle) == (OK if handle is None else BAD_HANDLE), what
    # A live handle of another kind.
    assert lib.data_set_id(client, ctypes.byref(value)) == BAD_HANDLE
    assert lib.client_receive(data_set, 0, ctypes.byref(item)) == BAD_HANDLE
    assert "not a live client handle" in lib.error()
    assert lib.item_free(client) == BAD_HANDLE
    assert lib.data_set_free(freed) == BAD_HANDLE  # freed twice
    assert lib.data_set_free(None) == OK  # NULL, as free() takes it
    assert lib.data_set_id(data_set, ctypes.byref(value)) == OK  # the live one is untouched
    lib.data_set_free(data_set)


def test_a_closed_client_refuses_calls_and_its_handles_outlive_it(lib, opened):
    client, _ = opened
    result, data_set = make_data_set(lib, client, (b"A", None, None, 0))
    assert result == OK
    subscription = Handle()
    assert lib.client_subscribe(client, b"Pause", ctypes.byref(subscription)) == OK
    assert lib.client_close(client) == OK
    assert lib.client_close(client) == OK  # again: nothing
    flag = ctypes.c_int32()
    assert lib.client_closed(client, ctypes.byref(flag)) == OK and flag.value == 1
    assert lib.client_connected(client, ctypes.byref(flag)) == OK and flag.value == 0
    out = Handle()
    for what, call in [
        ("data set", lambda: make_data_set(lib, client, (b"B", None, None, 0))[0]),
        (
            "request",
            lambda: lib.client_request(client, data_set, 0, PERIOD_SECOND, 0, ctypes.byref(out)),
        ),
        ("subscribe", lambda: lib.client_subscribe(client, b"Pause", ctypes.byref(out))),
        ("receive", lambda: lib.client_receive(client, 0, ctypes.byref(out))),
        ("cancel", lambda: lib.subscription_cancel(subscription)),
    ]:
        assert call() == CLIENT_CLOSED, what
        assert lib.error(), what
    # The data set and subscription handles stay readable.
    assert handle_id(lib.data_set_id, data_set) > 0
    assert handle_id(lib.subscription_id, subscription) > 0
    lib.subscription_free(subscription)
    lib.data_set_free(data_set)


def test_receive_times_out_and_is_ended_by_interrupt_close_or_free_from_another_thread(
    lib, standin
):
    # The time-out, then an interrupt that waits for no receive: the next
    # receive that finds nothing queued takes it at once.
    result, client = connect(lib)
    assert result == OK, lib.error()
    standin.wait_for_connection()
    assert receive(lib, client)[0] == OK  # the Opened item
    assert receive(lib, client, 50)[0] == TIMEOUT
    assert lib.client_interrupt(client) == OK
    assert receive(lib, client, 60000)[0] == INTERRUPTED
    assert receive(lib, client, 0)[0] == TIMEOUT  # consumed

    # A receive with no time-out, ended from another thread: each must come
    # back with no item, saying what ended it.
    for how, expected in [
        ("interrupt", INTERRUPTED),
        ("close", CLIENT_CLOSED),
        ("free", CLIENT_CLOSED),
    ]:
        if how != "interrupt":
            result, client = connect(lib)
            assert result == OK, lib.error()
            assert receive(lib, client)[0] == OK
        outcome = []
        waiting = threading.Thread(
            target=lambda outcome=outcome, client=client: outcome.append(receive(lib, client, -1))
        )
        waiting.start()
        time.sleep(0.2)
        stop = {
            "interrupt": lib.client_interrupt,
            "close": lib.client_close,
            "free": lib.client_free,
        }[how]
        assert stop(client) == OK
        waiting.join(WAIT_MS / 1000)
        assert not waiting.is_alive(), "a receive went on after " + how
        result, item = outcome[0]
        assert (result, item.value) == (expected, None), how
        if how != "free":
            assert lib.client_free(client) == OK
    assert lib.client_free(client) == BAD_HANDLE  # freed by the thread above


def test_under_an_interrupt_storm_a_time_out_means_the_time_passed(lib, standin):
    # Three threads interrupt while a fourth receives: a receive that says
    # SIMWIRE_TIMEOUT must have waited its time; the others were interrupts.
    result, client = connect(lib)
    assert result == OK, lib.error()
    standin.wait_for_connection()
    assert receive(lib, client)[0] == OK  # the Opened item
    stop = threading.Event()

    def storm() -> None:
        while not stop.is_set():
            lib.client_interrupt(client)

    storms = [threading.Thread(target=storm) for _ in range(3)]
    for thread in storms:
        thread.start()
    outcomes = {TIMEOUT: 0, INTERRUPTED: 0}
    try:
        until = time.monotonic() + 1.5
        turn = 0
        while time.monotonic() < until:
            timeout_ms = 2000 if turn % 2 == 0 else 1
            turn += 1
            start = time.monotonic()
            result, item = receive(lib, client, timeout_ms)
            took_ms = (time.monotonic() - start) * 1000
            assert item.value is None
            assert result in outcomes, lib.error()
            outcomes[result] += 1
            if result == TIMEOUT:
                assert took_ms >= timeout_ms * 0.999, f"timed out after {took_ms:.3f} ms"
    finally:
        stop.set()
        for thread in storms:
            thread.join()
    assert outcomes[INTERRUPTED] > 0
    assert lib.client_free(client) == OK


def test_a_lost_connection_is_reported_after_the_messages_that_came_before_it(
    lib, opened, transport
):
    client, connection = opened
    _, _, item, _ = send_values(lib, client, connection)
    lib.item_free(item)
    connection.send(messages.event_message(event_id=99))  # matches nothing: a raw item
    connection.close()
    result, item = receive(lib, client)
    assert result == OK and item_kind(lib, item) == 6
    lib.item_free(item)
    assert receive(lib, client)[0] == CONNECTION_LOST
    code = PIPE_BROKEN if transport == "pipe" else LINK_FAILED
    assert lib.last_error_status() == code
    # The status part says what to do, in the words Python uses too.
    assert lib.error() == "the connection to the simulator was lost: " + simwire.status.describe(
        code
    )
    assert receive(lib, client, 0)[0] == CONNECTION_LOST  # and again


def test_refusals_and_events_name_their_subscription(lib, opened):
    client, connection = opened
    subscription = Handle()
    assert lib.client_subscribe(client, b"Bogus", ctypes.byref(subscription)) == OK
    packet = messages.parse_request(connection.wait_for_packets(2)[1])
    event_id = handle_id(lib.subscription_id, subscription)
    connection.send(messages.event_message(event_id=event_id, data=42))
    connection.send(messages.exception_message(EXCEPTION.NAME_UNRECOGNIZED, packet.send_id, 2))
    result, item = receive(lib, client)
    event = Event()
    assert result == OK and lib.item_event(item, ctypes.byref(event)) == OK
    assert (event.subscription_id, event.data, event.name) == (event_id, 42, b"Bogus")
    lib.item_free(item)
    result, item = receive(lib, client)
    refused = Refused()
    assert result == OK and lib.item_refused(item, ctypes.byref(refused)) == OK
    assert (refused.code, refused.send_id, refused.index) == (
        EXCEPTION.NAME_UNRECOGNIZED,
        packet.send_id,
        2,
    )
    assert (refused.source_kind, refused.source_id) == (SOURCE_SUBSCRIPTION, event_id)
    assert b"Bogus" in refused.call[: refused.call_length]
    # In words, as the Python client says them.
    reason, length = ctypes.c_char_p(), ctypes.c_size_t()
    assert lib.item_refused_reason(item, ctypes.byref(reason), ctypes.byref(length)) == OK
    assert reason.value == b'the event name "Bogus" is not recognised (NAME_UNRECOGNIZED)'
    assert length.value == len(reason.value)
    lib.item_free(item)
    lib.subscription_free(subscription)


@pytest.mark.parametrize(
    "datums, word",
    [
        ([], "datum"),
        ([(b"TEXT", None, None, DATATYPE.STRINGV)], "TEXT"),
        ([(b"WHAT", None, None, 99)], "99"),
        ([(b"A", None, b"same", 0), (b"B", None, b"same", 0)], "same"),
        ([(None, None, None, 0)], "no name"),
    ],
)
def test_data_sets_that_cannot_be_laid_out_are_refused(lib, opened, datums, word):
    client, _ = opened
    result, data_set = (
        make_data_set(lib, client, *datums)
        if datums
        else (lib.client_data_set(client, None, 0, ctypes.byref(Handle())), None)
    )
    assert result == INVALID_ARGUMENT
    assert word in lib.error() and lib.last_error_status() == INVALID_ARG_STATUS


def test_connect_reports_what_it_tried_and_refuses_bad_options(lib, private_locations):
    assert connect(lib)[0] == NO_SIMULATOR
    # What to do comes with the status, before the list of every attempt.
    assert lib.error().startswith(
        "no simulator could be reached: %s. Tried:\n"
        % simwire.status.describe(lib.last_error_status())
    ), lib.error()
    assert "pipe" in lib.error() and "TCP" in lib.error()
    with StandIn(answer_handshake=False):
        result, client = connect(lib, timeout_ms=200)
        assert result == CONNECT_TIMEOUT and client.value is None
    # A structure older than this library's, and arguments that are missing.
    assert connect(lib, size=8)[0] == INVALID_ARGUMENT
    assert "simwire_connect_options_init" in lib.error()
    assert connect(lib, name=None)[0] == INVALID_ARGUMENT
    assert lib.connect(b"x", None, None) == INVALID_ARGUMENT


def test_the_error_message_copies_into_a_buffer_and_the_library_knows_its_version(lib):
    assert lib.data_set_id(None, ctypes.byref(ctypes.c_uint32())) == BAD_HANDLE
    text = lib.last_error_text()
    length = ctypes.c_size_t()
    assert lib.last_error_message(None, 0, ctypes.byref(length)) == BUFFER_TOO_SMALL
    assert length.value == len(text)
    buffer = ctypes.create_string_buffer(length.value)
    assert lib.last_error_message(buffer, length.value, None) == BUFFER_TOO_SMALL
    buffer = ctypes.create_string_buffer(length.value + 1)
    assert lib.last_error_message(buffer, length.value + 1, None) == OK
    assert buffer.value == text and lib.last_error_text() == text  # still the same error
    assert lib.result_name(BAD_HANDLE) == b"SIMWIRE_ERROR_BAD_HANDLE"
    assert lib.result_name(-999) == b"SIMWIRE_UNKNOWN"
    assert lib.version().decode() == simwire.__version__


# A count or a text past its limit is the caller's mistake: refused before
# anything is allocated for it (once, 2^61 datums gave INTERNAL from the
# allocator, and 2^40 out-of-memory).
@pytest.mark.parametrize("count", [1 << 61, 1 << 40, 65537, (1 << 64) - 1])
def test_a_datum_count_past_the_limit_is_an_invalid_argument(lib, opened, count):
    client, _ = opened
    array = (Datum * 2)(Datum(b"A", None, None, 0, 0), Datum(b"B", None, None, 0, 0))
    data_set = Handle()
    result = lib.client_data_set(client, array, count, ctypes.byref(data_set))
    assert result == INVALID_ARGUMENT, lib.error()
    assert "a data set takes 1 to 65536 datums" in lib.error()
    assert not data_set.value


@pytest.mark.parametrize("field", ["name", "unit", "field"])
def test_a_text_longer_than_fits_is_refused_without_reading_past_it(lib, opened, field):
    client, _ = opened
    # 256 bytes and no NUL among them: the check must stop there.
    too_long = ctypes.create_string_buffer(b"A" * 256, 256)
    datum = Datum(b"A", None, None, 0, 0)
    setattr(datum, field, ctypes.cast(too_long, ctypes.c_char_p))
    array = (Datum * 1)(datum)
    data_set = Handle()
    assert lib.client_data_set(client, array, 1, ctypes.byref(data_set)) == INVALID_ARGUMENT
    assert "the %s of datum 0 is longer than the 255 bytes that fit" % field in lib.error()


Visit = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, Handle)


def poll(lib, client, visit, timeout_ms=WAIT_MS):
    handled = ctypes.c_size_t()
    result = lib.client_poll(
        client, ctypes.cast(visit, ctypes.c_void_p), None, timeout_ms, ctypes.byref(handled)
    )
    return result, handled.value


def test_poll_lends_each_ready_item_in_order_and_says_why_a_wait_ended(lib, opened):
    client, connection = opened
    data_set, request, item, _ = send_values(lib, client, connection)
    lib.item_free(item)
    request_id = handle_id(lib.request_id, request)
    set_id = handle_id(lib.data_set_id, data_set)
    values = b"".join(wire for _, wire, _, _ in FIELDS)
    for object_id in (1, 2, 3):
        connection.send(messages.simobject_data(request_id, object_id, set_id, values))
    connection.send(messages.event_message(event_id=99))  # matches nothing: a raw item
    time.sleep(0.2)
    seen = []
    stop_after = [None]

    def record(context, item):
        kind = item_kind(lib, item)
        if kind == ITEM_DATA:
            data = Data()
            assert lib.item_data(item, ctypes.byref(data)) == OK
            seen.append((kind, data.object_id, read(lib, "item_double", item, 3)[1]))
        else:
            seen.append((kind,))
        return 1 if len(seen) == stop_after[0] else 0

    visit = Visit(record)
    # Ended by the visitor after two: the rest stay queued for the next poll.
    stop_after[0] = 2
    assert poll(lib, client, visit) == (OK, 2)
    stop_after[0] = None
    while len(seen) < 4:
        result, handled = poll(lib, client, visit)
        assert result == OK and handled >= 1, lib.error()
    assert seen == [(ITEM_DATA, 1, -2.25), (ITEM_DATA, 2, -2.25), (ITEM_DATA, 3, -2.25), (6,)]

    # The item is lent: once the call is over its handle is refused.
    kept = []
    connection.send(messages.event_message(event_id=98))
    assert poll(lib, client, Visit(lambda context, item: kept.append(item) or 0))[0] == OK
    assert lib.item_kind(kept[0], ctypes.byref(ctypes.c_int32())) == BAD_HANDLE

    assert poll(lib, client, visit, 30) == (TIMEOUT, 0)
    lib.client_interrupt(client)
    assert poll(lib, client, visit, 60000) == (INTERRUPTED, 0)
    assert poll(lib, None, visit)[0] == BAD_HANDLE
    assert lib.client_poll(client, None, None, 0, ctypes.byref(ctypes.c_size_t())) == (
        INVALID_ARGUMENT
    )
    assert lib.client_close(client) == OK
    assert poll(lib, client, visit, 0) == (CLIENT_CLOSED, 0)
