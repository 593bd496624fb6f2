"""Helpers for tests against the stand-in simulator (started by the
``start_simulator`` fixture of conftest): a Sim with its open reply taken,
and takes of messages that cannot hang."""

import struct
import time

import simwire
from simwire import RECV_ID

from support.wire import BLOCK, WAIT, is_empty, receive, receive_message


def open_sim(name="test client"):
    """A Sim whose open reply has been taken; returns (sim, open reply)."""
    sim = simwire.Sim(name)
    reply = receive_message(sim)
    assert reply.as_base().dwID == RECV_ID.OPEN
    return sim, reply


def take(sim, count, timeout=WAIT):
    """The next ``count`` messages."""
    return [receive_message(sim, timeout) for _ in range(count)]


def take_nothing_more(sim, wait=BLOCK):
    """Asserts that no message comes within ``wait`` seconds."""
    deadline = time.monotonic() + wait
    while True:
        result = receive(sim, max(deadline - time.monotonic(), 0.01))
        assert is_empty(result.message), "an unexpected message: dwID %d" % (
            result.message.as_base().dwID
        )
        if result.interrupted:
            return


def values_of(message, layout):
    """A data message's values unpacked by a struct ``layout``."""
    data = message.as_simobject_data()
    return struct.unpack(layout, data.get_bytes(struct.calcsize(layout)))


def sync(sim):
    """Returns once the stand-in has handled every request sent so far: it
    answers requests in order, so the refusal of a request that cannot be
    served marks the point."""
    sim.unsubscribe_from_system_event(0xFFFFFFFE)
    marker = sim.get_last_sent_packet_id()
    skipped = []
    while True:
        message = receive_message(sim)
        header = message.as_base()
        if header.dwID == RECV_ID.EXCEPTION and message.as_exception().dwSendID == marker:
            return skipped
        skipped.append(message)


def wait_for_failure(sim, timeout=WAIT):
    """The failure code the client records once its connection is gone."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            sim.unsubscribe_from_system_event(0xFFFFFFFF)
        except OSError as error:
            return error.winerror
        time.sleep(0.05)
    raise AssertionError("the connection did not fail within %.1f s" % timeout)
