"""The high-level client when the connection ends: lost connections raise
ConnectionLost after every earlier message, Ctrl-C stops a wait and loses
nothing, reconnect=True reopens and replays."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import simwire
from simwire import PERIOD, status
from simwire.standin import messages

from support.client import WAIT, connect_opened, next_item
from support.waiting import wait_until

# how the peer ends it -> the status the client records, per transport
ENDINGS = {
    "close": (
        lambda connection: connection.close(),
        {"pipe": status.PIPE_BROKEN, "tcp4": status.LINK_FAILED, "tcp6": status.LINK_FAILED},
    ),
    "reset": (
        lambda connection: connection.reset(),
        {"tcp4": status.CONNECTION_RESET, "tcp6": status.CONNECTION_RESET},
    ),
    "size-below-4": (
        lambda connection: connection.send(messages.message(4, size=2)),
        {"pipe": status.E_ABORT, "tcp4": status.E_ABORT, "tcp6": status.E_ABORT},
    ),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_a_loss_during_a_wait_raises_after_every_earlier_message(standin, transport, ending):
    end, codes = ENDINGS[ending]
    if transport not in codes:
        pytest.skip("a Unix socket cannot be reset")
    client = connect_opened()
    subscription = client.subscribe("Frame")
    connection = standin.wait_for_connection()
    connection.wait_for_packets(2)
    outcome = []

    def wait():
        items = []
        try:
            while True:
                items.append(client.receive(timeout=WAIT))
        except simwire.ConnectionLost as error:
            outcome.append((items, error, time.monotonic()))

    waiter = threading.Thread(target=wait)
    waiter.start()
    for data in (1, 2, 3):
        connection.send(messages.event_message(event_id=subscription.event_id, data=data))
    time.sleep(0.2)
    ended = time.monotonic()
    end(connection)
    waiter.join(WAIT)
    items, error, raised = outcome[0]
    assert [(item.subscription, item.data) for item in items] == [
        (subscription, 1),
        (subscription, 2),
        (subscription, 3),
    ]
    assert isinstance(error, ConnectionError) and error.winerror == codes[transport]
    assert status.describe(codes[transport]) in str(error)
    print("ConnectionLost %.3f s after the loss" % (raised - ended))
    assert raised - ended < 1.0
    # It stays lost: every later receive and request says so.
    for call in (
        client.receive,
        lambda: client.subscribe("Frame"),
        lambda: client.data_set(("A", None)),
    ):
        with pytest.raises(simwire.ConnectionLost):
            call()
    assert not client.connected and not client.closed
    client.close()


def test_a_loss_between_calls_raises_from_the_next_request(standin, transport):
    client = connect_opened()
    data_set = client.data_set(("A", None))
    connection = standin.wait_for_connection()
    connection.wait_for_packets(2)
    connection.close()
    wait_until(lambda: not client.connected)
    with pytest.raises(simwire.ConnectionLost) as caught:
        client.request(data_set, period=PERIOD.ONCE)
    assert caught.value.winerror in (status.PIPE_BROKEN, status.LINK_FAILED)
    client.close()


CTRL_C_CHILD = textwrap.dedent("""
    import json, sys, time
    import simwire
    client = simwire.connect("ctrl-c", timeout=5)
    assert isinstance(client.receive(timeout=5), simwire.Opened)
    subscription = client.subscribe("Frame")
    print("waiting", flush=True)
    try:
        client.receive(timeout=30)
        print(json.dumps({"error": "receive returned"}), flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    sys.stdin.readline()  # the parent has sent an event meanwhile
    item = client.receive(timeout=5)
    print(json.dumps({"item": type(item).__name__, "data": getattr(item, "data", None),
                      "connected": client.connected}), flush=True)
    client.close()
""")


def test_ctrl_c_stops_a_waiting_receive_promptly_and_loses_nothing(standin, transport):
    child = subprocess.Popen(
        [sys.executable, "-c", CTRL_C_CHILD],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        universal_newlines=True,
        env=dict(os.environ),
    )
    try:
        connection = standin.wait_for_connection()
        assert child.stdout.readline().strip() == "waiting"
        connection.wait_for_packets(2)
        time.sleep(0.2)  # inside the wait
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
        latency = time.monotonic() - sent
        print("KeyboardInterrupt %.3f s after SIGINT" % latency)
        assert latency < 1.0
        connection.send(messages.event_message(event_id=1, data=77))
        time.sleep(0.1)
        child.stdin.write("\n")
        child.stdin.flush()
        assert json.loads(child.stdout.readline()) == {
            "item": "Event",
            "data": 77,
            "connected": True,
        }
        assert child.wait(WAIT) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


RECONNECT_TRANSPORTS = {
    "pipe": dict(pipe=True, tcp4=False, tcp6=False),
    "tcp4": dict(pipe=False, tcp4=True, tcp6=False),
}


@pytest.mark.parametrize("where", list(RECONNECT_TRANSPORTS))
@pytest.mark.parametrize("ending", ["quit", "drop"])
def test_reconnect_replays_definitions_requests_and_subscriptions(start_simulator, where, ending):
    options = dict(RECONNECT_TRANSPORTS[where], run_clock=False)
    first = start_simulator(**options)
    client = connect_opened(reconnect=True)
    data_set = client.data_set(altitude=("ALTITUDE", "feet"))
    dropped = client.request(client.data_set(("HEADING", "degrees")), period=PERIOD.SIM_FRAME)
    dropped.cancel()
    request = client.request(data_set, period=PERIOD.SIM_FRAME)
    frames = client.subscribe("Frame")
    (session,) = first.wait_for_sessions(1)
    wait_until(lambda: session.subscriptions)
    first.advance(1)
    assert next_item(client, simwire.Data).request is request

    if ending == "quit":
        first.close()
    else:
        first.inject("drop")
        time.sleep(0.3)
        first.close()
    # The rest of what was sent, then nothing: no simulator to reach yet.
    rest = list(iter(lambda: client.receive(timeout=0.6), None))
    assert (simwire.Quit in map(type, rest)) == (ending == "quit")
    assert not client.connected
    second = start_simulator(**options)
    reconnected = next_item(client, simwire.Reconnected, timeout=15)
    assert reconnected.attempts >= 2
    assert client.connected
    assert isinstance(next_item(client), simwire.Opened)
    (session,) = second.wait_for_sessions(1)
    wait_until(lambda: session.subscriptions and session.requests)
    assert sorted(session.definitions) == [1, 2]
    assert list(session.requests) == [request.request_id]
    assert list(session.subscriptions) == [frames.event_id]
    second.advance(1)
    items = [next_item(client) for _ in range(2)]
    assert {type(item) for item in items} == {simwire.Data, simwire.Event}
    (data,) = [item for item in items if isinstance(item, simwire.Data)]
    assert data.request is request and data.values.altitude > 0
    client.close()
