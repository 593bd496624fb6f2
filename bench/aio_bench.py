"""The asyncio client beside the synchronous one, in the same run: the
latency of an item from the peer's send to the waiting code (median and 99th
percentile), CPU per message at 200 objects x 60 Hz, the process's threads
while 50 asyncio clients each await a receive, and how soon an interrupt or a
close from another thread reaches an awaiting receive. Figures only: nothing
here passes or fails.

    aio_bench.py [--smoke]    --smoke: small counts, a few seconds
"""

import asyncio
import gc
import os
import sys
import tempfile
import threading
import time
from typing import Awaitable, Callable, List, Tuple, TypeVar

import simwire
import simwire.aio

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_bench import Peer, cpu_per_message, line, median, spread  # noqa: E402

SMOKE = "--smoke" in sys.argv
T = TypeVar("T")


def run(coroutine: Awaitable[T]) -> T:
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coroutine)
    finally:
        loop.close()


def thread_count() -> int:
    if os.path.isdir("/proc/self/task"):
        return len(os.listdir("/proc/self/task"))
    return threading.active_count()


def percentile(values: List[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def declare(client: "simwire.Client | simwire.aio.AsyncClient") -> None:
    # The peer's messages answer request 1 of definition 1: a new client's first ids.
    client.request(client.data_set(sent=("PLANE ALTITUDE", "seconds")))


def sync_latencies(count: int) -> List[float]:
    client = simwire.connect("bench", timeout=10)
    declare(client)
    latencies: List[float] = []
    while len(latencies) < count:
        item = client.receive()
        if type(item) is simwire.Data:
            latencies.append(time.monotonic() - item.values.sent)
    client.close()
    return latencies


async def aio_latencies(count: int) -> List[float]:
    client = await simwire.aio.connect("bench", timeout=10)
    declare(client)
    latencies: List[float] = []
    while len(latencies) < count:
        item = await client.receive()
        if type(item) is simwire.Data:
            latencies.append(time.monotonic() - item.values.sent)
    await client.close()
    return latencies


def latency_round(count: int, gap: float) -> Tuple[List[float], List[float]]:
    with Peer("timed", str(count), str(gap)):
        sync = sync_latencies(count)
    with Peer("timed", str(count), str(gap)):
        aio = run(aio_latencies(count))
    return sync, aio


def bench_latency() -> None:
    count, gap = (200, 0.002) if SMOKE else (2000, 0.002)
    rounds = [latency_round(count, gap) for _ in range(1 if SMOKE else 3)]
    for name, at, target in (("median", 0.5, 1.1), ("p99", 0.99, 1.5)):
        sync = [percentile(r[0], at) for r in rounds]
        aio = [percentile(r[1], at) for r in rounds]
        line(
            "asyncio item latency, %s" % name,
            "%.1f us" % (median(aio) * 1e6),
            "the synchronous client",
            "%.1f us" % (median(sync) * 1e6),
            "ratio %s (target <= %.1f)" % (spread([a / s for a, s in zip(aio, sync)]), target),
        )


async def aio_item_loop(count: int) -> float:
    client = await simwire.aio.connect("bench", timeout=10)
    declare(client)
    taken = 0
    total = 0.0
    async for item in client:
        if type(item) is simwire.Data:
            total += item.values.sent
            taken += 1
            if taken == count:
                break
    await client.close()
    return total


def sync_item_loop(count: int) -> float:
    client = simwire.connect("bench", timeout=10)
    declare(client)
    taken = 0
    total = 0.0
    for item in client:
        if type(item) is simwire.Data:
            total += item.values.sent
            taken += 1
            if taken == count:
                break
    client.close()
    return total


def load_round(objects: int, rate: float, seconds: float) -> Tuple[float, float]:
    arguments = ("paced", str(objects), str(rate), str(seconds))
    with Peer(*arguments):
        sync = cpu_per_message(sync_item_loop, objects, rate, seconds)
    gc.collect()
    with Peer(*arguments):
        aio = cpu_per_message(lambda n: run(aio_item_loop(n)), objects, rate, seconds)
    gc.collect()
    return sync, aio


def bench_load() -> None:
    objects, rate, seconds = 200, 60.0, (0.5 if SMOKE else 4.0)
    rounds = [load_round(objects, rate, seconds) for _ in range(1 if SMOKE else 3)]
    line(
        "asyncio CPU per message, %d x %.0f/s" % (objects, rate),
        "%.2f us" % (median([r[1] for r in rounds]) * 1e6),
        "the synchronous client",
        "%.2f us" % (median([r[0] for r in rounds]) * 1e6),
        "ratio %s (target <= 1.2)" % spread([aio / sync for sync, aio in rounds]),
    )


async def waiting_clients(count: int) -> Tuple[int, int, int]:
    start = thread_count()
    clients = [await simwire.aio.connect("idle %d" % n, timeout=10) for n in range(count)]
    for client in clients:
        await client.receive(timeout=10)  # the Opened
    before = thread_count()
    pending = [asyncio.ensure_future(client.receive()) for client in clients]
    await asyncio.sleep(0.5)
    during = thread_count()
    for client in clients:
        client.interrupt()
    await asyncio.gather(*pending)
    for client in clients:
        await client.close()
    return start, before, during


def bench_threads() -> None:
    with Peer("stream", "48", "0"):
        start, before, during = run(waiting_clients(50))
    line(
        "threads, 50 asyncio clients awaiting receive",
        "%d" % during,
        "the same clients idle",
        "%d" % before,
        "grown by %d (the library's own I/O threads: %d)" % (during - before, before - start),
    )


async def wake_delays(
    rounds: int, wake: Callable[["simwire.aio.AsyncClient"], None]
) -> List[float]:
    delays = []
    for _ in range(rounds):
        client = await simwire.aio.connect("woken", timeout=10)
        await client.receive(timeout=10)  # the Opened
        woken_at: List[float] = []

        def later(
            client: "simwire.aio.AsyncClient" = client, woken_at: List[float] = woken_at
        ) -> None:
            time.sleep(0.02)
            woken_at.append(time.monotonic())
            wake(client)

        waker = threading.Thread(target=later)
        waker.start()
        await client.receive()
        delays.append(time.monotonic() - woken_at[0])
        waker.join()
        await client.close()
    return delays


def bench_wakes() -> None:
    rounds = 20 if SMOKE else 200
    with Peer("stream", "48", "0"):
        interrupts = run(wake_delays(rounds, lambda client: client.interrupt()))
        closes = run(wake_delays(rounds, lambda client: client.client.close()))
    for name, delays in (("interrupt", interrupts), ("close", closes)):
        line(
            "%s reaching an awaiting receive" % name,
            "median %.2f ms" % (median(delays) * 1e3),
            "slowest",
            "%.2f ms" % (max(delays) * 1e3),
            "(target < 5 ms)",
        )


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        pipes = os.path.join(folder, "pipes")
        os.mkdir(pipes, 0o700)
        os.environ["SIMWIRE_PIPE_DIR"] = pipes
        os.environ["SIMWIRE_REGISTRY"] = os.path.join(folder, "registry.ini")
        print("== asyncio client (CPython %d.%d)" % sys.version_info[:2])
        bench_latency()
        bench_load()
        bench_threads()
        bench_wakes()


if __name__ == "__main__":
    main()
