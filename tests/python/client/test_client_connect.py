"""connect means connected: it returns once the simulator answered the
handshake, within its time-out; wait=True tries until a simulator answers,
pausing as the back-off says; the asyncio client does the same; and the
library prints nothing unless the program configures logging."""

import asyncio
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import simwire
import simwire._opening
import simwire.aio
from simwire.standin import Faults, StandIn

from support.client import WAIT


def test_connect_returns_once_the_simulator_answered(start_simulator):
    start_simulator(faults=Faults(delay=0.6), run_clock=False)
    start = time.monotonic()
    client = simwire.connect("slow", timeout=WAIT)
    try:
        assert time.monotonic() - start >= 0.5
        # The answer is there: Opened is the first item, with no wait.
        assert isinstance(client.receive(timeout=0), simwire.Opened)
    finally:
        client.close()


@pytest.fixture
def unanswered(simwire_locations):
    """A peer that accepts the connection and then closes it unanswered."""
    peer = StandIn(pipe=True, answer_handshake=False)
    peer.start()

    def close_it():
        peer.wait_for_connection(timeout=WAIT).close()

    closer = threading.Thread(target=close_it, daemon=True)
    closer.start()
    yield peer
    closer.join(WAIT)
    peer.close()


# (what the simulator does, connect's time-out, the exception, words of its message)
NO_ANSWER = {
    "answers after the time-out": (
        Faults(delay=1.5),
        0.3,
        simwire.ConnectTimeout,
        "accepted the connection but did not answer the handshake within 0.3 s",
    ),
    "never answers, no time-out": (
        Faults(action="mute", after=0),
        None,
        simwire.ConnectTimeout,
        "accepted the connection but did not answer the handshake within 0.4 s",
    ),
}


@pytest.mark.parametrize("case", list(NO_ANSWER))
def test_a_simulator_that_does_not_answer_ends_connect_in_time(start_simulator, monkeypatch, case):
    faults, timeout, error, words = NO_ANSWER[case]
    # The wait without a time-out, 10 s, shortened for the test.
    monkeypatch.setattr(simwire._opening, "ANSWER_WAIT", 0.4)
    start_simulator(faults=faults, run_clock=False)
    start = time.monotonic()
    with pytest.raises(error) as caught:
        simwire.connect("impatient", timeout=timeout)
    assert time.monotonic() - start < (timeout or 0.4) + 1.0
    assert words in str(caught.value)
    assert caught.value.report.attempts[0].result == 0  # it did connect


def test_a_peer_that_closes_before_answering_is_no_simulator(unanswered):
    with pytest.raises(simwire.NoSimulator) as caught:
        simwire.connect("closed on", timeout=WAIT)
    assert not isinstance(caught.value, simwire.ConnectTimeout)
    # The close reaches the client either while the handshake is being sent
    # (the open itself fails) or while it waits for the answer.
    assert re.search(
        r"closed it before answering the handshake|the simulator closed the pipe.*: connected",
        str(caught.value),
        re.S,
    ), str(caught.value)
    assert caught.value.winerror == simwire.status.PIPE_BROKEN


def debug_lines(caplog, prefix):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith(prefix)]


def test_wait_tries_with_the_back_off_until_the_time_out(simwire_locations, caplog):
    caplog.set_level(logging.DEBUG, logger="simwire")
    start = time.monotonic()
    with pytest.raises(simwire.ConnectTimeout) as caught:
        simwire.connect("patient", wait=True, timeout=0.8, backoff=(0.1, 0.2))
    assert 0.8 <= time.monotonic() - start < 0.8 + 1.0
    assert "no simulator answered within 0.8 s" in str(caught.value)
    failed = [line for line in debug_lines(caplog, "connect attempt") if "failed" in line]
    pauses = [re.search(r"next in (\S+ s)", line).group(1) for line in failed]
    assert pauses[:3] == ["0.1 s", "0.2 s", "0.2 s"]  # doubling up to the longest
    assert len(failed) >= 4


def test_wait_connects_once_a_simulator_comes(start_simulator, caplog):
    caplog.set_level(logging.DEBUG, logger="simwire")
    later = threading.Timer(0.5, lambda: start_simulator(run_clock=False))
    later.start()
    try:
        client = simwire.connect("patient", wait=True, timeout=WAIT, backoff=(0.1, 0.1))
    finally:
        later.join()
    with client:
        assert isinstance(client.receive(timeout=0), simwire.Opened)
    assert any("failed" in line for line in debug_lines(caplog, "connect attempt 1"))


def test_reconnecting_pauses_as_the_back_off_says(start_simulator, caplog):
    simulator = start_simulator(run_clock=False)
    client = simwire.connect("again", reconnect=True, timeout=WAIT, backoff=(0.1, 0.2))
    with client:
        assert isinstance(client.receive(timeout=WAIT), simwire.Opened)
        simulator.close()
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            client.receive(timeout=0.1)
    failed = debug_lines(caplog, "reconnect attempt")
    assert len(failed) >= 3
    pauses = [re.search(r"next in (\S+ s)", line).group(1) for line in failed]
    assert pauses[:3] == ["0.1 s", "0.2 s", "0.2 s"]


def run(coroutine):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(asyncio.wait_for(coroutine, 30))
    finally:
        loop.close()


def test_the_asyncio_client_waits_for_the_answer_and_for_a_simulator(start_simulator, monkeypatch):
    monkeypatch.setattr(simwire._opening, "ANSWER_WAIT", 0.4)

    async def main():
        # Nothing yet: with wait=True it tries until the simulator comes,
        # and the event loop runs meanwhile.
        loop = asyncio.get_event_loop()
        loop.call_later(0.4, lambda: start_simulator(run_clock=False, faults=Faults(delay=0.3)))
        ticks = []

        async def tick():
            while True:
                ticks.append(loop.time())
                await asyncio.sleep(0.02)

        ticker = asyncio.ensure_future(tick())
        async with simwire.aio.connect(
            "waiting", wait=True, timeout=WAIT, backoff=(0.1, 0.1)
        ) as client:
            assert isinstance(await client.receive(timeout=0), simwire.Opened)
        ticker.cancel()
        assert len(ticks) >= 10
        with pytest.raises(TypeError, match="timeout must be a number of seconds"):
            await simwire.aio.connect("bad", timeout="1")

    run(main())


def test_the_asyncio_client_gives_up_on_a_silent_simulator(start_simulator):
    start_simulator(faults=Faults(action="mute", after=0), run_clock=False)

    async def main():
        with pytest.raises(simwire.ConnectTimeout, match="did not answer the handshake"):
            await simwire.aio.connect("silent", timeout=0.3)

    run(main())


QUIET_CHILD = textwrap.dedent("""
    import sys
    import simwire
    client = simwire.connect("quiet", timeout=5, reconnect=True, backoff=(0.1, 0.1))
    print("ready", flush=True)
    sys.stdin.readline()  # the simulator is gone meanwhile
    for _ in range(10):
        client.receive(timeout=0.05)  # reconnect attempts that fail, each a warning
    client.close()
    print("done", flush=True)
""")


def test_the_library_prints_nothing_unless_logging_is_configured(start_simulator):
    simulator = start_simulator(run_clock=False)
    child = subprocess.Popen(
        [sys.executable, "-c", QUIET_CHILD],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        env=dict(os.environ),
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        simulator.close()
        out, err = child.communicate("\n", timeout=WAIT * 2)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.strip() == "done" and err == ""


# A time-out past the longest wait the interpreter makes is no limit, never
# an OverflowError from deep inside a wait.
@pytest.mark.parametrize("timeout", [1e12, 1e300, float("inf")])
def test_time_outs_too_long_to_wait_mean_no_limit(start_simulator, timeout):
    with pytest.raises(simwire.NoSimulator):
        simwire.connect("too long", timeout=timeout)
    start_simulator(run_clock=False)
    with simwire.connect("too long", timeout=timeout) as client:
        assert isinstance(client.receive(timeout=timeout), simwire.Opened)
        client.interrupt()
        assert client.receive(timeout=timeout) is None
