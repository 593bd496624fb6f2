"""The stand-in's fault switches, each seen by the client as the client
library says it should be, and what the stand-in does with bad requests from
a peer that is not our client."""

import os
import socket
import struct
import time

import pytest

import simwire
from simwire import DATATYPE, EXCEPTION, PERIOD, RECV_ID, status
from simwire.protocol_tables import REQUEST_HEADER_SIZE, REQUEST_SIZES, PacketId
from simwire.standin import Faults, messages

from support.standin_client import open_sim, take, wait_for_failure

ONLY = {"pipe": {"tcp4": False, "tcp6": False}, "tcp4": {"pipe": False, "tcp6": False}}


@pytest.mark.parametrize(
    "fault, transport, code",
    [
        ("drop", "pipe", status.PIPE_BROKEN),
        ("drop", "tcp4", status.LINK_FAILED),
        ("reset", "tcp4", status.CONNECTION_RESET),
        ("reset", "pipe", status.PIPE_BROKEN),  # a Unix socket has no reset
        ("oversize", "pipe", status.E_ABORT),
        ("undersize", "tcp4", status.E_ABORT),
    ],
)
def test_fault_after_the_open_reply_is_recorded_by_the_client(
    start_simulator, fault, transport, code
):
    start_simulator(faults=Faults(action=fault, after=1), **ONLY[transport])
    sim, reply = open_sim()
    assert reply.as_open().szApplicationName == "SimWire stand-in"
    assert wait_for_failure(sim) == code
    with pytest.raises(OSError) as caught:
        sim.subscribe_to_system_event(1, "Frame")
    assert caught.value.winerror == code


def test_fault_injected_later_comes_after_the_messages_already_sent(start_simulator):
    simulator = start_simulator(**ONLY["tcp4"])
    sim, _ = open_sim()
    sim.add_to_data_definition(1, "ALTITUDE", "feet", DATATYPE.FLOAT64)
    sim.request_data_on_sim_object(1, 1, 0, PERIOD.ONCE, 0, 0, 0, 0)
    (data,) = take(sim, 1)
    assert struct.unpack("<d", data.as_simobject_data().get_bytes(8)) == (1200.0,)
    simulator.inject("reset")
    code = wait_for_failure(sim)
    assert code == status.CONNECTION_RESET


@pytest.mark.parametrize("transport", ["pipe", "tcp4"])
def test_messages_split_into_pieces_arrive_whole(start_simulator, transport):
    start_simulator(faults=Faults(split=5, split_pause=0.002), frame_rate=100, **ONLY[transport])
    sim, reply = open_sim()  # 308 bytes in 62 pieces
    assert reply.as_open().dwServerBuildMajor == 62651
    sim.add_to_data_definition(1, "CALLSIGN", "", DATATYPE.STRING8)
    sim.subscribe_to_system_event(1, "Frame")
    sim.request_data_on_sim_object(1, 1, 0, PERIOD.SIM_FRAME, 0, 0, 0, 0)
    kinds = {}
    for message in take(sim, 12):
        kinds.setdefault(message.as_base().dwID, []).append(message)
    assert {m.as_simobject_data().get_bytes(8) for m in kinds[RECV_ID.SIMOBJECT_DATA]} == {
        b"SW-001\0\0"
    }
    assert {m.as_event().uEventID for m in kinds[RECV_ID.EVENT]} == {1}


def test_delayed_messages_come_late_but_in_order(start_simulator):
    start_simulator(faults=Faults(delay=0.3))
    sim, _ = open_sim()
    sim.add_to_data_definition(1, "CALLSIGN", "", DATATYPE.STRING8)
    started = time.monotonic()
    for request_id in (1, 2):
        sim.request_data_on_sim_object(request_id, 1, 0, PERIOD.ONCE, 0, 0, 0, 0)
    answers = take(sim, 2)
    assert time.monotonic() - started >= 0.55  # two messages, each 0.3 s late
    assert [m.as_simobject_data().dwRequestID for m in answers] == [1, 2]


# -- requests that our client never sends, from a raw socket ------------------------


def raw_client(path):
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.settimeout(5.0)
    peer.connect(path)
    return peer


def read_message(peer):
    header = b""
    while len(header) < messages.MESSAGE_HEADER.size:
        chunk = peer.recv(messages.MESSAGE_HEADER.size - len(header))
        assert chunk, "the stand-in closed the connection"
        header += chunk
    size, _, recv_id = messages.MESSAGE_HEADER.unpack(header)
    body = b""
    while len(body) < size - messages.MESSAGE_HEADER.size:
        body += peer.recv(size - messages.MESSAGE_HEADER.size - len(body))
    return recv_id, body


packet = messages.request_packet
HANDSHAKE = packet(PacketId.OPEN, 1, bytes(REQUEST_SIZES[PacketId.OPEN] - REQUEST_HEADER_SIZE))


@pytest.mark.parametrize(
    "request_bytes, code",
    [
        (packet(PacketId.UNSUBSCRIBE_FROM_SYSTEM_EVENT, 2, bytes(4)), None),
        (packet(0xF0000099, 2), EXCEPTION.UNRECOGNIZED_ID),
        (packet(PacketId.SUBSCRIBE_TO_SYSTEM_EVENT, 2, bytes(4)), EXCEPTION.SIZE_MISMATCH),
        (
            packet(PacketId.UNSUBSCRIBE_FROM_SYSTEM_EVENT, 2, bytes(4), version=4),
            EXCEPTION.VERSION_MISMATCH,
        ),
    ],
    ids=["before-handshake", "unknown-packet", "wrong-size", "wrong-version"],
)
def test_malformed_requests_are_refused_naming_their_send_id(start_simulator, request_bytes, code):
    simulator = start_simulator(tcp4=False, tcp6=False)
    peer = raw_client(simulator.pipe_path)
    with peer:
        if code is None:  # no handshake yet
            peer.sendall(request_bytes)
            code = EXCEPTION.UNOPENED
        else:
            peer.sendall(HANDSHAKE + request_bytes)
            assert read_message(peer)[0] == RECV_ID.OPEN
        recv_id, body = read_message(peer)
        assert (recv_id,) + struct.unpack("<III", body) == (RECV_ID.EXCEPTION, code, 2, 0)


@pytest.mark.parametrize(
    "size", [8, 41089, 0xFFFFFFFF], ids=["below-the-header", "above-the-largest", "four-gib"]
)
def test_a_size_field_no_request_has_ends_that_connection_only(start_simulator, size):
    simulator = start_simulator(tcp4=False, tcp6=False)
    peer = raw_client(simulator.pipe_path)
    with peer:
        # Refused at the size field: the stand-in waits for none of the bytes.
        peer.sendall(HANDSHAKE + struct.pack("<I", size) + bytes(12))
        assert read_message(peer)[0] == RECV_ID.OPEN
        assert peer.recv(1) == b""  # closed by the stand-in
    sim, reply = open_sim()
    assert reply.as_base().dwID == RECV_ID.OPEN


def test_a_second_stand_in_on_the_same_pipe_is_refused(start_simulator):
    from simwire.standin import AlreadyServing, Simulator

    first = start_simulator(tcp4=False, tcp6=False)
    with pytest.raises(AlreadyServing, match="already listens"):
        Simulator(tcp4=False, tcp6=False).start()
    assert os.path.exists(first.pipe_path)
    assert isinstance(simwire.Sim("still there"), simwire.Sim)
