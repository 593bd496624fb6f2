"""A Sim whose connection is gone: requests report the recorded failure, the
Sim stays usable, receive says so once."""

import time

import pytest

from simwire import DATATYPE, PERIOD
from simwire.standin import messages
from support import BLOCK, is_empty, receive

LINK_FAILED = -1073741506      # 0xC000013E: end of stream on a socket
PIPE_BROKEN = -1073741493      # 0xC000014B: end of stream on a pipe
CONNECTION_RESET = -1073741299  # 0xC000020D
ABORT = -2147467260            # 0x80004004: a message of invalid size

LOSSES = {
    # how the stand-in ends it: (what it does, the code per transport)
    "close": (lambda connection: connection.close(),
              {"pipe": (PIPE_BROKEN, "0xC000014B STATUS_PIPE_BROKEN"),
               "tcp4": (LINK_FAILED, "0xC000013E STATUS_LINK_FAILED"),
               "tcp6": (LINK_FAILED, "0xC000013E STATUS_LINK_FAILED")}),
    "reset": (lambda connection: connection.reset(),
              {"tcp4": (CONNECTION_RESET, "0xC000020D STATUS_CONNECTION_RESET"),
               "tcp6": (CONNECTION_RESET, "0xC000020D STATUS_CONNECTION_RESET")}),
    "size-below-4": (lambda connection: connection.send(messages.message(4, size=2)),
                     {t: (ABORT, "0x80004004 E_ABORT") for t in ("pipe", "tcp4", "tcp6")}),
}


@pytest.mark.parametrize("loss", list(LOSSES))
def test_requests_report_the_recorded_failure_after_the_connection_is_lost(
        session, transport, loss):
    end, codes = LOSSES[loss]
    if transport not in codes:
        pytest.skip("a Unix socket cannot be reset")
    code, text = codes[transport]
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
    assert text in str(error) and str(error).startswith("[WinError %d] " % code)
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
