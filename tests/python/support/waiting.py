"""Waiting in tests: for a condition to hold, and for a port to listen on."""

import socket
import time

#: How long a condition may take before the test fails; generous, as the
#: machines that run the suite may be loaded.
WAIT = 30.0


def wait_until(condition, timeout=WAIT, what="condition"):
    """Polls ``condition`` until it returns something true and returns that;
    fails after ``timeout`` seconds, naming ``what``."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, "%s not met within %.0f s" % (what, timeout)
        time.sleep(0.01)


def free_port():
    """A TCP port on the loopback where nothing listens (just now)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
