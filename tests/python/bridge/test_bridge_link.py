"""The broker connection against a peer that takes QoS 1 messages and never
acknowledges them: what waits for it stays bounded, the publisher is held
back, and that is counted and logged once."""

import logging
import socket
import threading
import time

import pytest

from simwire.bridge import Backlog, BrokerSettings
from simwire.bridge.broker import OUTBOX_LIMIT, WINDOW_MESSAGES, BrokerLink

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


def test_unacknowledged_messages_hold_the_publisher_back(deaf_broker, caplog):
    """At QoS 1 nothing is dropped for a broker that does not keep up: once
    the outbox is full, publishing waits (the simulator's side queues), and
    what waits on this side stays bounded."""
    log = logging.getLogger("simwire.bridge.test")
    link = BrokerLink(BrokerSettings("127.0.0.1", deaf_broker), Backlog(10), log, qos=1)
    link.connect(5.0)
    sent = []

    def publish():
        for number in range(OUTBOX_LIMIT + WINDOW_MESSAGES + 300):
            link.publish_event("t/events/Frame", b"%d" % number)
            sent.append(number)

    with caplog.at_level(logging.WARNING, logger=log.name):
        publisher = threading.Thread(target=publish, daemon=True)
        publisher.start()
        try:
            deadline = time.monotonic() + 10
            while link.waits == 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.5)
            assert publisher.is_alive()  # held back, not dropping
            assert link.waits == 1 and link.overflowed == 0
            assert link.waiting == OUTBOX_LIMIT
            assert link.published <= WINDOW_MESSAGES
            assert len(sent) <= OUTBOX_LIMIT + WINDOW_MESSAGES
            warnings = [r for r in caplog.records if "carries less than" in r.getMessage()]
            assert len(warnings) == 1
            link.release()  # as the bridge does when it stops
            publisher.join(10)
            assert not publisher.is_alive()
        finally:
            link.close(timeout=0.5)
            publisher.join(10)
