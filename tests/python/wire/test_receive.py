"""Taking messages: order, waking, interrupting, the auto-reset signal rules,
and messages that arrive in pieces."""

import threading
import time

import pytest

from simwire import RECV_ID
from simwire.standin import messages

from support.wire import BLOCK, is_empty, receive, receive_message

# Long enough for a message sent on loopback to be queued by the client.
ARRIVAL = 0.5


def events(*numbers):
    return b"".join(messages.event_message(event_id=n, data=100 + n) for n in numbers)


def event_id(message):
    assert message.as_base().dwID == RECV_ID.EVENT
    return message.as_event().uEventID


def test_queued_messages_come_in_order_then_the_pending_signal_then_a_wait(session):
    session.connection.send(events(1, 2, 3))
    time.sleep(ARRIVAL)
    # Messages waiting in the queue are taken without touching the event, so
    # the signal of their arrival is still pending afterwards.
    taken = [receive(session.sim) for _ in range(3)]
    assert [event_id(r.message) for r in taken] == [1, 2, 3]
    pending = receive(session.sim)
    assert is_empty(pending.message) and not pending.interrupted
    blocked = receive(session.sim, BLOCK)
    assert is_empty(blocked.message) and blocked.interrupted


def test_receive_wakes_when_a_message_arrives(session):
    sender = threading.Timer(0.2, session.connection.send, args=(events(5),))
    sender.start()
    try:
        result = receive(session.sim)
    finally:
        sender.join()
    assert not result.interrupted
    assert event_id(result.message) == 5


@pytest.mark.parametrize(
    "cuts",
    [(1,), (4, 11), (12, 20), tuple(range(1, 24))],
    ids=["in-size", "in-header", "in-body", "byte-by-byte"],
)
def test_message_sent_in_pieces_arrives_whole(session, cuts):
    session.connection.send(events(6, 7), split_at=cuts, pause=0.02)
    assert event_id(receive_message(session.sim)) == 6
    assert event_id(receive_message(session.sim)) == 7


def test_interrupt_from_another_thread_returns_an_empty_message(session):
    interrupter = threading.Timer(0.2, session.sim.interrupt_receive)
    interrupter.start()
    try:
        result = receive(session.sim)
    finally:
        interrupter.join()
    assert not result.interrupted  # the test's interrupt, not the safety net
    message = result.message
    views = [
        message.as_base(),
        message.as_exception(),
        message.as_open(),
        message.as_event(),
        message.as_simobject_data(),
    ]
    assert views == [None] * 5
    assert message.as_base() is None  # an empty Message stays empty


def test_other_threads_run_while_receive_waits(session):
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        result = receive(session.sim, BLOCK)
    finally:
        stop.set()
        counter.join()
    assert result.interrupted
    assert len(ticks) >= 5, "the waiting receive held the interpreter lock"


def test_interrupt_while_nobody_waits_makes_the_next_empty_receive_return_at_once(session):
    session.sim.interrupt_receive()
    session.sim.interrupt_receive()  # signals set before a wait collapse into one
    first = receive(session.sim)
    assert is_empty(first.message) and not first.interrupted
    second = receive(session.sim, BLOCK)
    assert is_empty(second.message) and second.interrupted


def test_message_arriving_while_nobody_waits_leaves_its_signal_pending(session):
    session.connection.send(events(8))
    time.sleep(ARRIVAL)
    first = receive(session.sim)
    assert event_id(first.message) == 8
    second = receive(session.sim)
    assert is_empty(second.message) and not second.interrupted


def test_message_ids_without_a_record_are_delivered_with_their_header(session):
    session.connection.send(
        messages.message(27, b"\x01\x02\x03\x04", version=9) + messages.message(RECV_ID.QUIT)
    )
    unknown = receive_message(session.sim).as_base()
    assert (unknown.dwSize, unknown.dwVersion, unknown.dwID) == (16, 9, 27)
    quit_message = receive_message(session.sim).as_base()
    assert (quit_message.dwSize, quit_message.dwID) == (12, RECV_ID.QUIT)


def test_message_too_short_for_a_header_is_never_handed_out(session):
    # 4 to 11 bytes: the client queues it but gives it to nobody; the
    # message after it comes through.
    session.connection.send(messages.message(4, size=8)[:8] + events(9))
    message = receive_message(session.sim)
    assert message.as_base().dwSize == 24
    assert event_id(message) == 9


def test_short_messages_between_queued_ones_never_make_receive_wait(session):
    # Each short message is dropped by the take that meets it, which goes on
    # to the next one: with both events queued, neither receive may wait (the
    # signal of their arrival is spent by the first wait, if any).
    junk = messages.message(4, size=8)[:8]
    session.connection.send(junk + events(1) + junk + events(2))
    time.sleep(ARRIVAL)
    first = receive(session.sim)
    second = receive(session.sim)
    assert not first.interrupted and not second.interrupted
    assert [event_id(first.message), event_id(second.message)] == [1, 2]
