"""The asyncio client: connecting both ways, items, time-outs, cancelling a
pending receive without losing its item, closing from another task, losses,
reconnecting; waiting takes no thread where the loop watches descriptors, and
one per client where it cannot."""

import asyncio
import os
import threading
import time

import pytest

import simwire
import simwire.aio
from simwire import PERIOD
from simwire.standin import messages

from support.client import WAIT
from support.waiting import wait_until


class ThreadWaitingLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors, as the proactor loop on Windows:
    the client waits on a thread of its own there."""

    def add_reader(self, *arguments):
        raise NotImplementedError


LOOPS = {"descriptor": asyncio.SelectorEventLoop, "thread": ThreadWaitingLoop}


def run(coroutine, loop_class=asyncio.SelectorEventLoop):
    loop = loop_class()
    try:
        return loop.run_until_complete(asyncio.wait_for(coroutine, 30))
    finally:
        loop.close()


def thread_count():
    """The process's threads, the library's own included."""
    if os.path.isdir("/proc/self/task"):
        return len(os.listdir("/proc/self/task"))
    return threading.active_count()


async def next_item(client, kind=None):
    while True:
        item = await client.receive(timeout=WAIT)
        assert item is not None, "nothing within %.1f s" % WAIT
        if kind is None or isinstance(item, kind):
            return item


def test_both_ways_of_connecting_and_iterating_until_quit(start_simulator):
    simulator = start_simulator(run_clock=False)

    async def main():
        client = await simwire.aio.connect("awaited", timeout=WAIT)
        assert isinstance(await client.receive(timeout=WAIT), simwire.Opened)
        await client.close()
        assert client.closed
        async with simwire.aio.connect("with", timeout=WAIT) as client:
            data_set = client.data_set(altitude=("ALTITUDE", "feet"))
            request = client.request(data_set, period=PERIOD.ONCE)
            asyncio.get_event_loop().call_later(0.5, simulator.close)
            items = [item async for item in client]
        assert client.closed
        return request, items

    request, items = run(main())
    assert isinstance(items[0], simwire.Opened) and isinstance(items[-1], simwire.Quit)
    assert [item.request for item in items if isinstance(item, simwire.Data)] == [request]


@pytest.mark.parametrize("loop_class", list(LOOPS.values()), ids=list(LOOPS))
def test_waiting_never_blocks_the_loop_and_times_out(standin, loop_class):
    async def main():
        async with simwire.aio.connect("ticker", timeout=WAIT) as client:
            await next_item(client)
            ticks = []

            async def tick():
                while True:
                    ticks.append(time.monotonic())
                    await asyncio.sleep(0.02)

            ticker = asyncio.ensure_future(tick())
            start = time.monotonic()
            assert await client.receive(timeout=0.5) is None
            elapsed = time.monotonic() - start
            ticker.cancel()
            return elapsed, ticks

    elapsed, ticks = run(main(), loop_class)
    assert 0.45 <= elapsed < 3
    assert len(ticks) >= 10  # the loop ran all along


@pytest.mark.parametrize("loop_class", list(LOOPS.values()), ids=list(LOOPS))
def test_a_cancelled_receive_loses_no_item(standin, loop_class):
    async def main():
        async with simwire.aio.connect("cancel", timeout=WAIT) as client:
            await next_item(client)
            subscription = client.subscribe("Frame")
            connection = standin.wait_for_connection()
            for round in range(3):
                pending = asyncio.ensure_future(client.receive())
                await asyncio.sleep(0.1)
                pending.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await pending
                connection.send(messages.event_message(event_id=subscription.event_id, data=round))
                item = await next_item(client)
                assert (item.subscription, item.data) == (subscription, round)

    run(main(), loop_class)


@pytest.mark.parametrize("loop_class", list(LOOPS.values()), ids=list(LOOPS))
def test_close_from_another_task_ends_a_pending_receive(standin, loop_class):
    async def main():
        client = await simwire.aio.connect("closer", timeout=WAIT)
        await next_item(client)
        pending = asyncio.ensure_future(client.receive())
        await asyncio.sleep(0.1)
        await client.close()
        assert await asyncio.wait_for(pending, WAIT) is None
        with pytest.raises(simwire.ClientClosed):
            await client.receive()
        with pytest.raises(simwire.ClientClosed):
            await client.__aiter__().__anext__()
        interrupted = await simwire.aio.connect("interrupted", timeout=WAIT)
        await next_item(interrupted)
        asyncio.get_event_loop().call_later(0.1, interrupted.interrupt)
        assert await interrupted.receive(timeout=WAIT) is None
        await interrupted.close()

    run(main(), loop_class)


@pytest.mark.parametrize("loop_class", list(LOOPS.values()), ids=list(LOOPS))
def test_a_loss_raises_connection_lost_from_receive(standin, loop_class, transport):
    async def main():
        async with simwire.aio.connect("lost", timeout=WAIT) as client:
            await next_item(client)
            standin.wait_for_connection().close()
            with pytest.raises(simwire.ConnectionLost):
                await client.receive(timeout=WAIT)

    run(main(), loop_class)


def test_no_simulator_raises_from_connect(simwire_locations):
    async def main():
        with pytest.raises(simwire.NoSimulator):
            await simwire.aio.connect("nobody", timeout=WAIT)
        with pytest.raises(simwire.NoSimulator):
            async with simwire.aio.connect("nobody", timeout=WAIT):
                pass

    run(main())


def test_fifty_waiting_receives_take_no_thread(standin):
    async def main():
        clients = []
        for number in range(50):
            client = await simwire.aio.connect("idle %d" % number, timeout=WAIT)
            await next_item(client, simwire.Opened)
            clients.append(client)
        before = thread_count()
        pending = [asyncio.ensure_future(client.receive()) for client in clients]
        await asyncio.sleep(0.3)
        during = thread_count()
        # Woken from another thread, as a program's other parts would.
        threading.Thread(target=lambda: [client.interrupt() for client in clients]).start()
        woken = await asyncio.gather(*pending)
        for client in clients:
            await client.close()
        return before, during, woken

    before, during, woken = run(main())
    assert woken == [None] * 50
    assert during <= before  # a thread of the stand-in's may end meanwhile


# A simulator on TCP alone, whose address a second one started later takes
# over: the client reconnects to that one.
WHERE = dict(pipe=False, tcp4=True, tcp6=False, run_clock=False)


async def reconnecting_client(name):
    """A client that reconnects quickly, past its first Opened."""
    client = await simwire.aio.connect(name, timeout=WAIT, reconnect=True, backoff=(0.05, 0.2))
    await next_item(client, simwire.Opened)
    return client


@pytest.mark.parametrize("loop_class", list(LOOPS.values()), ids=list(LOOPS))
def test_reconnecting_waits_on_the_loop_and_hands_out_reconnected(start_simulator, loop_class):
    first = start_simulator(**WHERE)

    async def main():
        client = await reconnecting_client("again")
        subscription = client.subscribe("Frame")
        (session,) = first.wait_for_sessions(1)
        first.close()
        # The Quit, then nothing to reach: receive times out, and an
        # interrupt ends a pause between attempts at once.
        assert isinstance(await next_item(client), simwire.Quit)
        assert await client.receive(timeout=0.5) is None
        assert not client.connected
        asyncio.get_event_loop().call_later(0.1, client.interrupt)
        start = time.monotonic()
        assert await client.receive(timeout=WAIT) is None
        assert time.monotonic() - start < 2
        # A receive cancelled while an attempt runs loses nothing either.
        second = start_simulator(**WHERE)
        pending = asyncio.ensure_future(client.receive())
        await asyncio.sleep(0.05)
        pending.cancel()
        reconnected = await next_item(client, simwire.Reconnected)
        assert reconnected.attempts >= 2 and client.connected
        assert isinstance(await next_item(client), simwire.Opened)
        (session,) = second.wait_for_sessions(1)
        wait_until(lambda: session.subscriptions)
        assert list(session.subscriptions) == [subscription.event_id]
        await client.close()

    run(main(), loop_class)


def test_what_a_reconnect_attempt_raises_is_raised_once(start_simulator):
    first = start_simulator(**WHERE)

    async def main():
        client = await reconnecting_client("broken attempt")
        attempt = client.client._reconnect_attempt
        calls = []

        def breaks_once():
            calls.append(None)
            if len(calls) == 1:
                raise OSError("the attempt broke")
            return attempt()

        client.client._reconnect_attempt = breaks_once
        first.close()
        assert isinstance(await next_item(client), simwire.Quit)
        with pytest.raises(OSError, match="the attempt broke"):
            await client.receive(timeout=WAIT)
        start_simulator(**WHERE)
        assert isinstance(await next_item(client), simwire.Reconnected)
        await client.close()

    run(main())
