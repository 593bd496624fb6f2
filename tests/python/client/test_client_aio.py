"""The asyncio client: connecting both ways, items, time-outs, cancelling a
pending receive without losing its item, closing from another task, losses."""

import asyncio
import time

import pytest

import simwire
import simwire.aio
from simwire import PERIOD
from simwire.standin import messages

from support.client import WAIT


def run(coroutine):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(asyncio.wait_for(coroutine, 30))
    finally:
        loop.close()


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


def test_waiting_never_blocks_the_loop_and_times_out(standin):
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

    elapsed, ticks = run(main())
    assert 0.45 <= elapsed < 3
    assert len(ticks) >= 10  # the loop ran all along


def test_a_cancelled_receive_loses_no_item(standin):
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

    run(main())


def test_close_from_another_task_ends_a_pending_receive(standin):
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

    run(main())


def test_a_loss_raises_connection_lost_from_receive(standin, transport):
    async def main():
        async with simwire.aio.connect("lost", timeout=WAIT) as client:
            await next_item(client)
            standin.wait_for_connection().close()
            with pytest.raises(simwire.ConnectionLost):
                await client.receive(timeout=WAIT)

    run(main())


def test_no_simulator_raises_from_connect(simwire_locations):
    async def main():
        with pytest.raises(simwire.NoSimulator):
            await simwire.aio.connect("nobody", timeout=WAIT)
        with pytest.raises(simwire.NoSimulator):
            async with simwire.aio.connect("nobody", timeout=WAIT):
                pass

    run(main())
