"""The broker connection against a peer that takes QoS 1 messages and never
acknowledges them: what waits for it stays bounded, and what overflows is
counted and logged once."""

import logging
import socket
import threading

import pytest

from simwire.bridge import Backlog, BrokerSettings
from simwire.bridge.broker import QUEUED_LIMIT, BrokerLink

pytestmark = pytest.mark.paho

CONNACK_ACCEPTED = b"\x20\x02\x00\x00"


@pytest.fixture
def deaf_broker():
    """Answers the handshake, then reads and drops whatever comes."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    closing = threading.Event()

    def serve():
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        with connection:
            connection.recv(1024)
            connection.sendall(CONNACK_ACCEPTED)
            connection.settimeout(0.2)
            while not closing.is_set():
                try:
                    if not connection.recv(65536):
                        return
                except socket.timeout:
                    pass
                except OSError:
                    return

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    yield listener.getsockname()[1]
    closing.set()
    listener.close()
    server.join(10)


def test_unacknowledged_messages_are_bounded_and_counted(deaf_broker, caplog):
    log = logging.getLogger("simwire.bridge.test")
    link = BrokerLink(BrokerSettings("127.0.0.1", deaf_broker), Backlog(10), log, qos=1)
    link.connect(5.0)
    extra = 300
    with caplog.at_level(logging.WARNING, logger=log.name):
        for number in range(QUEUED_LIMIT + extra):
            link.publish_event("t/events/Frame", b"%d" % number)
    try:
        assert link.overflowed == extra
        assert link.published == QUEUED_LIMIT
        warnings = [r for r in caplog.records if "slower than they come" in r.getMessage()]
        assert len(warnings) == 1
    finally:
        link.close(timeout=0.5)
