"""What the Sim sends: the handshake and each request, byte for byte, with
their send ids, over every transport."""

import gc
import struct

import pytest

import simwire
from simwire import DATA_REQUEST_FLAG, DATATYPE, PERIOD, status

NAME_255 = "é" * 127 + "a"  # 255 bytes in UTF-8
NAME_256 = "é" * 128


def header(size, packet_id, send_id):
    return struct.pack("<IIII", size, 5, packet_id, send_id)


def field(text):
    return text.ljust(256, b"\0")


HANDSHAKE_TRAILER = bytes.fromhex("00000000 00484B00 0B000000 00000000 BBF40000 03000000")


@pytest.mark.parametrize(
    "name, encoded",
    [
        ("test ✓", "test ✓".encode()),
        ("", b""),
        (NAME_255, NAME_255.encode("utf-8")),
        (b"raw \xff\xfe", b"raw \xff\xfe"),  # bytes go out unchanged
    ],
    ids=["utf8", "empty", "255-bytes", "bytes"],
)
def test_handshake_carries_the_name_and_spends_send_id_1(standin, name, encoded):
    sim = simwire.Sim(name)
    (packet,) = standin.wait_for_connection().wait_for_packets(1)
    assert packet == header(296, 0xF0000001, 1) + field(encoded) + HANDSHAKE_TRAILER
    assert sim.get_last_sent_packet_id() == 1


def test_name_of_256_bytes_is_refused_and_leaves_no_connection(standin):
    with pytest.raises(OSError) as caught:
        simwire.Sim(NAME_256)
    assert caught.value.winerror == status.INSUFFICIENT_BUFFER
    connection = standin.wait_for_connection()
    assert connection.wait_client_closed(), "the refused Sim left its connection open"
    assert connection.packets == []


@pytest.mark.parametrize(
    "name, error",
    [
        (None, TypeError),
        (5, TypeError),
        ("a\0b", ValueError),  # would be cut at the NUL without a word
    ],
)
def test_constructor_refuses_names_it_cannot_send(private_locations, name, error):
    with pytest.raises(error):
        simwire.Sim(name)


def test_each_request_goes_out_byte_exact_with_the_next_send_id(session):
    sim = session.sim
    flags = DATA_REQUEST_FLAG.CHANGED | DATA_REQUEST_FLAG.TAGGED
    requests = [
        (
            lambda: sim.add_to_data_definition(7, "PLANE ALTITUDE", "feet", DATATYPE.FLOAT64),
            lambda send_id: (
                header(544, 0xF000000C, send_id)
                + struct.pack("<I", 7)
                + field(b"PLANE ALTITUDE")
                + field(b"feet")
                + struct.pack("<I", 4)
                + bytes.fromhex("00000000 FFFFFFFF")
            ),
        ),
        (
            lambda: sim.request_data_on_sim_object_type(3, 7),
            lambda send_id: header(32, 0xF000000F, send_id) + struct.pack("<4I", 3, 7, 0, 0),
        ),
        (
            lambda: sim.request_data_on_sim_object(
                1, 7, 0, PERIOD.SECOND, flags, 10, 11, 0xFFFFFFFF
            ),
            lambda send_id: (
                header(48, 0xF000000E, send_id)
                + struct.pack("<8I", 1, 7, 0, 4, 3, 10, 11, 0xFFFFFFFF)
            ),
        ),
        (
            lambda: sim.subscribe_to_system_event(4, "Pause"),
            lambda send_id: (
                header(276, 0xF0000017, send_id) + struct.pack("<I", 4) + field(b"Pause")
            ),
        ),
        (
            lambda: sim.unsubscribe_from_system_event(4),
            lambda send_id: header(20, 0xF0000018, send_id) + struct.pack("<I", 4),
        ),
    ]
    assert sim.get_last_sent_packet_id() == 1
    for send_id, (call, _) in enumerate(requests, start=2):
        assert call() is None
        assert sim.get_last_sent_packet_id() == send_id
    expected = [build(send_id) for send_id, (_, build) in enumerate(requests, start=2)]
    assert session.packets_after_handshake(len(requests)) == expected


@pytest.mark.parametrize(
    "text, encoded",
    [
        (None, b""),  # a null pointer: the field stays empty
        ("", b""),
        ("Sim Start ✓", "Sim Start ✓".encode()),
        (NAME_255, NAME_255.encode("utf-8")),
        (b"\xff\xfe raw", b"\xff\xfe raw"),
    ],
    ids=["None", "empty", "utf8", "255-bytes", "bytes"],
)
def test_string_arguments_fill_their_fields(session, text, encoded):
    session.sim.subscribe_to_system_event(9, text)
    session.sim.add_to_data_definition(1, text, text, DATATYPE.INT32)
    subscribe, define = session.packets_after_handshake(2)
    assert subscribe[20:276] == field(encoded)
    assert define[20:276] == field(encoded)
    assert define[276:532] == field(encoded)


@pytest.mark.parametrize(
    "call",
    [
        lambda sim: sim.subscribe_to_system_event(1, NAME_256),
        lambda sim: sim.add_to_data_definition(1, NAME_256, None, DATATYPE.INT32),
        lambda sim: sim.add_to_data_definition(1, "fits", NAME_256, DATATYPE.INT32),
    ],
    ids=["event_name", "datum_name", "second_name"],
)
def test_string_that_does_not_fit_sends_nothing_and_spends_its_send_id(session, call):
    sim = session.sim
    with pytest.raises(OSError) as caught:
        call(sim)
    assert caught.value.winerror == status.INSUFFICIENT_BUFFER
    assert sim.get_last_sent_packet_id() == 2
    sim.unsubscribe_from_system_event(1)
    (packet,) = session.packets_after_handshake(1)
    assert packet == header(20, 0xF0000018, 3) + struct.pack("<I", 1)


@pytest.mark.parametrize(
    "call",
    [
        lambda sim: sim.subscribe_to_system_event(1, "a\0b"),
        lambda sim: sim.add_to_data_definition(1, "a\0b", None, DATATYPE.INT32),
        lambda sim: sim.add_to_data_definition(1, None, b"a\0b", DATATYPE.INT32),
    ],
    ids=["event_name", "datum_name", "second_name"],
)
def test_string_with_a_nul_inside_is_refused_before_anything_is_spent(session, call):
    with pytest.raises(ValueError, match="embedded null byte"):
        call(session.sim)
    assert session.sim.get_last_sent_packet_id() == 1


def test_freeing_a_sim_closes_its_connection_and_another_can_open(standin):
    sim = simwire.Sim("first")
    first = standin.wait_for_connection(0)
    first.wait_for_packets(1)
    del sim
    gc.collect()
    assert first.wait_client_closed()

    _second = simwire.Sim("second")  # open while its handshake is read
    (handshake,) = standin.wait_for_connection(1).wait_for_packets(1)
    assert handshake[12:16] == struct.pack("<I", 1)
    assert handshake[16:22] == b"second"


def test_two_sims_keep_their_own_connections_and_send_ids(standin):
    sims = {name: simwire.Sim(name) for name in ("one", "two")}
    connections = {}
    for index in range(2):
        connection = standin.wait_for_connection(index)
        (handshake,) = connection.wait_for_packets(1)
        connections[handshake[16:19].decode()] = connection
    sims["one"].unsubscribe_from_system_event(1)
    sims["one"].unsubscribe_from_system_event(2)
    sims["two"].unsubscribe_from_system_event(3)
    assert [p[12:20] for p in connections["one"].wait_for_packets(3)[1:]] == [
        struct.pack("<II", 2, 1),
        struct.pack("<II", 3, 2),
    ]
    assert [p[12:20] for p in connections["two"].wait_for_packets(2)[1:]] == [
        struct.pack("<II", 2, 3)
    ]
