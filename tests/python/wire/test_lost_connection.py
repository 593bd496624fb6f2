"""A Sim whose connection is gone: requests report the recorded failure, the
Sim stays usable, receive says so once."""

import time

import pytest

from simwire import DATATYPE, PERIOD, status
from simwire.standin import messages

from support.wire import BLOCK, is_empty, receive

LOSSES = {
    # how the stand-in ends it: (what it does, the code per transport)
    "close": (
        lambda connection: connection.close(),
        {
            "pipe": status.PIPE_BROKEN,  # end of stream on a pipe
            "tcp4": status.LINK_FAILED,  # end of stream on a socket
            "tcp6": status.LINK_FAILED,
        },
    ),
    "reset": (
        lambda connection: connection.reset(),
        {"tcp4": status.CONNECTION_RESET, "tcp6": status.CONNECTION_RESET},
    ),
    # a message of invalid size
    "size-below-4": (
        lambda connection: connection.send(messages.message(4, size=2)),
        {t: status.E_ABORT for t in ("pipe", "tcp4", "tcp6")},
    ),
}


@pytest.mark.parametrize("loss", list(LOSSES))
def test_requests_report_the_recorded_failure_after_the_connection_is_lost(
    session, transport, loss
):
    end, codes = LOSSES[loss]
    if transport not in codes:
        pytest.skip("a Unix socket cannot be reset")
    code = codes[transport]
    sim = session.sim
    sim.unsubscribe_from_system_event(1)
    session.packets_after_handshake(1)

    end(session.connection)
    # The failure signals the event once: one receive returns empty.
    woken = receive(sim)
    assert is_empty(woken.message) and not woken.interrupted

    with pytest.raises(OSError) as caught:
        sim.subscribe_to_system_event(1, "Pause")
    error = caught.value
    assert error.winerror == code
    # The native module's text of the code is the status module's: the
    # sentence first, the code and its name after it, on every platform.
    assert str(error) == status.describe(code)
    assert error.errno is None and error.args == (str(error),)
    with pytest.raises(OSError):
        sim.add_to_data_definition(1, "name", None, DATATYPE.INT32)
    with pytest.raises(OSError):
        sim.unsubscribe_from_system_event(1)
    assert sim.request_data_on_sim_object(1, 1, 0, PERIOD.ONCE, 0, 0, 0, 0) is None
    assert sim.request_data_on_sim_object_type(1, 1) is None
    assert sim.get_last_sent_packet_id() == 2  # failed requests spend no send id

    later = receive(sim, BLOCK)
    assert is_empty(later.message) and later.interrupted


def test_messages_queued_before_the_loss_are_still_delivered(session):
    session.connection.send(messages.event_message(event_id=4))
    session.connection.close()
    time.sleep(0.5)  # both are seen by the client before anyone asks
    delivered = receive(session.sim)
    assert delivered.message.as_event().uEventID == 4
    # Arrival and failure signals collapse into one, still pending.
    pending = receive(session.sim)
    assert is_empty(pending.message) and not pending.interrupted
    blocked = receive(session.sim, BLOCK)
    assert is_empty(blocked.message) and blocked.interrupted
