"""Requests towards a peer that reads nothing: the client's queue of unsent
requests is bounded. Past the bound the requests that check their result raise
OSError NOT_ENOUGH_QUOTA; the data requests, which check nothing, lose the request.
No request is sent in part, and none that raised is sent later."""

import socket
import struct

import pytest

import simwire
from simwire import PERIOD, status
from simwire.protocol_tables import REQUEST_HEADER_SIZE, REQUEST_SIZES, PacketId

HANDSHAKE_SIZE = REQUEST_SIZES[PacketId.OPEN]
SUBSCRIBE_SIZE = REQUEST_SIZES[PacketId.SUBSCRIBE_TO_SYSTEM_EVENT]
# The default bound is 4 MiB: this many subscriptions go past it
# even with every socket buffer of the machine full as well.
MOST_REQUESTS = 200000


@pytest.fixture
def silent_peer(private_locations):
    """A listener on the default pipe that accepts and then reads nothing
    until told to."""
    pipe_dir, _ = private_locations
    folder = pipe_dir / "Simulator"
    folder.mkdir(mode=0o700)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(folder / "SimWire"))
    listener.listen(1)
    listener.settimeout(10)
    yield listener
    listener.close()


def test_past_the_bound_checked_requests_raise_and_unchecked_ones_are_lost(silent_peer):
    sim = simwire.Sim("flood")
    connection, _ = silent_peer.accept()
    connection.settimeout(10)
    sent = []  # (size, send id) of each request the client took
    with pytest.raises(OSError) as caught:
        for event_id in range(MOST_REQUESTS):
            sim.subscribe_to_system_event(event_id, "Pause")
            sent.append((SUBSCRIBE_SIZE, sim.get_last_sent_packet_id()))
    assert caught.value.winerror == status.NOT_ENOUGH_QUOTA
    assert status.describe(status.NOT_ENOUGH_QUOTA) in str(caught.value)
    with pytest.raises(OSError) as again:
        sim.add_to_data_definition(1, "PLANE ALTITUDE", "feet", simwire.DATATYPE.FLOAT64)
    assert again.value.winerror == status.NOT_ENOUGH_QUOTA
    # Unchecked: returns None and the request is gone.
    assert sim.request_data_on_sim_object(1, 1, 0, PERIOD.ONCE, 0, 0, 0, 0) is None
    assert sim.request_data_on_sim_object_type(2, 1) is None

    last_checked_refusal = sent[-1][1] + 2  # the subscription and the definition
    unchecked_ids = {
        last_checked_refusal + 1: REQUEST_SIZES[PacketId.REQUEST_DATA_ON_SIM_OBJECT],
        last_checked_refusal + 2: REQUEST_SIZES[PacketId.REQUEST_DATA_ON_SIM_OBJECT_TYPE],
    }

    # The peer reads from now on. With the queue drained it takes requests
    # again: the unsubscription goes out last.
    def read_packet():
        head = connection.recv(REQUEST_HEADER_SIZE, socket.MSG_WAITALL)
        assert len(head) == REQUEST_HEADER_SIZE, "the connection ended early"
        size, _, _, send_id = struct.unpack("<IIII", head)
        body = connection.recv(size - REQUEST_HEADER_SIZE, socket.MSG_WAITALL)
        assert len(body) == size - REQUEST_HEADER_SIZE, "a packet was cut"
        return size, send_id

    assert len(connection.recv(HANDSHAKE_SIZE, socket.MSG_WAITALL)) == HANDSHAKE_SIZE
    arrived = [read_packet() for _ in sent]
    assert arrived == sent  # whole and in order
    sim.unsubscribe_from_system_event(1)
    unsubscription = sim.get_last_sent_packet_id()
    rest = []
    while not rest or rest[-1][1] != unsubscription:
        rest.append(read_packet())
    # Before it, at most the unchecked requests, if the queue had room for
    # them by then; never a request that raised.
    assert all(unchecked_ids.get(send_id) == size for size, send_id in rest[:-1]), rest
    del sim
    connection.close()
