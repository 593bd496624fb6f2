"""Helpers shared by the tests: a receive that cannot hang."""

import threading
import time
from collections import namedtuple

# The longest any single wait may take before the test gives up.
WAIT = 5.0
# How long a receive that is expected to block is left blocking.
BLOCK = 0.4

Received = namedtuple("Received", "message elapsed interrupted")


def receive(sim, timeout=WAIT):
    """``sim.receive()`` with a safety net: after ``timeout`` seconds a timer
    thread calls ``interrupt_receive``. ``interrupted`` tells whether it had to."""
    fired = threading.Event()

    def interrupt():
        fired.set()
        sim.interrupt_receive()

    timer = threading.Timer(timeout, interrupt)
    timer.daemon = True
    start = time.monotonic()
    timer.start()
    try:
        message = sim.receive()
    finally:
        timer.cancel()
        timer.join()
    return Received(message, time.monotonic() - start, fired.is_set())


def is_empty(message):
    return message.as_base() is None


def settle(sim):
    """Leaves the Sim's event unsignalled: a receive on the empty queue either
    consumes a pending signal at once or waits for the safety net's."""
    result = receive(sim, BLOCK)
    assert is_empty(result.message), "a message arrived while settling"


def receive_message(sim, timeout=WAIT):
    """The next message, asking again after an empty Message: a signal left
    pending by a message taken earlier ends a wait before the next message is
    there, and callers are to ask again."""
    deadline = time.monotonic() + timeout
    while True:
        result = receive(sim, max(deadline - time.monotonic(), 0.01))
        if not is_empty(result.message):
            return result.message
        assert not result.interrupted, "no message within %.1f s" % timeout
