"""The high-level client for asyncio.

``await simwire.aio.connect(...)`` or ``async with simwire.aio.connect(...)``
gives an ``AsyncClient``: the methods of ``simwire.Client``, as coroutines
where they may wait.

Waiting takes no thread: a receive takes what is queued without blocking and,
when nothing is, waits on the event loop for the connection's readiness (a
descriptor that becomes readable when messages arrive, the connection fails,
or ``interrupt()`` or ``close()`` is called, watched with ``add_reader``).
Where the loop cannot watch a descriptor (the proactor loop on Windows), one
thread per client waits and hands the wake to the loop. Opening blocks in the
library, so connecting and each reconnect attempt run on a worker thread. A
receive that is cancelled loses no item (the next one hands it out), and
``close()`` from another task ends a pending receive.
"""

import asyncio
import threading
import time
from types import TracebackType
from typing import (
    Any,
    AsyncIterator,
    Awaitable,
    Generator,
    Optional,
    Tuple,
    Type,
    TypeVar,
    cast,
    overload,
)

import simwire._arguments as _arguments
import simwire._backoff as _backoff
import simwire._connection as _connection

from ._native import PERIOD
from ._opening import Opening
from .client import DEFAULT_BACKOFF, DUE, RECONNECTING, TIMED_OUT, Client, OpenReport
from .datasets import DataSet, DatumSpec, Request, Subscription
from .errors import ClientClosed, NoConfigurationSection, NoSimulator
from .items import Item, Quit

__all__ = ["connect", "AsyncClient"]

R = TypeVar("R")


def _loop() -> asyncio.AbstractEventLoop:
    return asyncio.get_event_loop()


def _resolve(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


def _left(deadline: Optional[float]) -> Optional[float]:
    return None if deadline is None else max(0.0, deadline - time.monotonic())


class _Waiter:
    """The one thread of a client whose loop cannot watch descriptors: it
    waits for the connection's readiness and hands each wake to the loop."""

    def __init__(self) -> None:
        self._changed = threading.Condition()
        self._job: Optional[Tuple[Any, asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = None
        self._stopped = False
        self._thread = threading.Thread(target=self._run, name="simwire-wait", daemon=True)
        self._thread.start()

    def arm(
        self,
        connection: "_connection.Connection",
        loop: asyncio.AbstractEventLoop,
        future: "asyncio.Future[None]",
    ) -> None:
        with self._changed:
            self._job = (connection, loop, future)
            self._changed.notify()

    def stop(self) -> None:
        with self._changed:
            self._stopped = True
            self._changed.notify()

    def _run(self) -> None:
        while True:
            with self._changed:
                while self._job is None and not self._stopped:
                    self._changed.wait()
                if self._stopped:
                    return
                connection, loop, future = cast(Any, self._job)
            # Returns on the connection's event, which close sets too.
            connection.wait(-1.0)
            with self._changed:
                if self._job is not None and self._job[2] is future:
                    self._job = None
            try:
                loop.call_soon_threadsafe(_resolve, future)
            except RuntimeError:  # the loop was closed meanwhile
                pass


class AsyncClient:
    """One connection to the simulator for asyncio code; see ``simwire.Client``."""

    def __init__(self, client: Client) -> None:
        self._client = client
        # The wake that pending receives await, shared by all of them: the
        # loop watches a descriptor with one callback at a time.
        self._ready: "Optional[asyncio.Future[None]]" = None
        self._ready_for: Any = None  # the connection it watches
        self._waiter: Optional[_Waiter] = None  # where the loop cannot watch
        # A reconnect attempt running on a worker thread: it outlives a
        # cancelled receive, and the next receive takes its connection.
        self._attempt: "Optional[asyncio.Future[Optional[Opening]]]" = None
        # A pause between reconnect attempts, which interrupt and close end.
        self._pause: "Optional[Tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]]" = None
        client._on_wake = self._woken

    @property
    def client(self) -> Client:
        """The synchronous client underneath."""
        return self._client

    @property
    def closed(self) -> bool:
        """True once ``close()`` was called."""
        return self._client.closed

    @property
    def connected(self) -> bool:
        """True while the connection is up."""
        return self._client.connected

    @property
    def report(self) -> OpenReport:
        """What the latest open tried."""
        return self._client.report

    @overload
    def data_set(self, __record: Type[R], **named_datums: DatumSpec) -> DataSet[R]: ...

    @overload
    def data_set(self, *datums: DatumSpec, **named_datums: DatumSpec) -> DataSet[Any]: ...

    def data_set(self, *datums: Any, **named_datums: DatumSpec) -> DataSet[Any]:
        """See ``Client.data_set``; sends without waiting."""
        return self._client.data_set(*datums, **named_datums)

    def request(
        self,
        data_set: DataSet[R],
        *,
        object_id: int = 0,
        period: PERIOD = PERIOD.SECOND,
        changed: bool = False,
    ) -> Request[R]:
        """See ``Client.request``; sends without waiting."""
        return self._client.request(data_set, object_id=object_id, period=period, changed=changed)

    def request_by_type(self, data_set: DataSet[R]) -> Request[R]:
        """See ``Client.request_by_type``; sends without waiting."""
        return self._client.request_by_type(data_set)

    def subscribe(self, event_name: str) -> Subscription:
        """See ``Client.subscribe``; sends without waiting."""
        return self._client.subscribe(event_name)

    def interrupt(self) -> None:
        """Makes a pending ``receive`` return None; when none is pending, the
        next one that finds nothing queued. Callable from any thread."""
        self._client.interrupt()

    def _woken(self) -> None:
        # From interrupt() or close(), on any thread: ends a pause between
        # reconnect attempts (a wait for messages wakes through the connection).
        pause = self._pause
        if pause is not None:
            loop, future = pause
            try:
                loop.call_soon_threadsafe(_resolve, future)
            except RuntimeError:  # the loop was closed meanwhile
                pass

    async def receive(self, timeout: Optional[float] = None) -> Optional[Item]:
        """The next item, or None when ``timeout`` seconds pass with nothing,
        on ``interrupt()`` or when the client is closed. Raises what
        ``Client.receive`` raises."""
        seconds = _arguments.seconds(timeout, "timeout")
        client = self._client
        client._check_open()
        deadline = None if seconds is None else time.monotonic() + seconds
        while True:
            if self._attempt is not None:
                opening = await asyncio.shield(self._attempt)
                self._attempt = None
                if opening is not None:
                    return client._reconnected(opening)
                continue
            conn = client._conn
            if conn is not None:
                # Before the take: whatever comes after it makes the
                # descriptor readable again.
                conn.clear_readiness()
            taken = client._take(deadline, False)
            if taken is TIMED_OUT:
                if conn is None or not await self._readiness(conn, deadline):
                    return None
                continue
            if taken is RECONNECTING:
                due = client._reconnect_due(deadline)
                if due is TIMED_OUT or due is None:
                    return None
                if due is DUE:
                    self._attempt = _loop().run_in_executor(None, client._reconnect_attempt)
                else:
                    await self._paused(cast(float, due))
                continue
            return cast(Optional[Item], taken)

    async def _readiness(self, conn: "_connection.Connection", deadline: Optional[float]) -> bool:
        """Waits until ``conn`` is ready or ``deadline`` passes (False)."""
        loop = _loop()
        ready = self._ready
        if (
            ready is None
            or ready.done()
            or self._ready_for is not conn
            or ready.get_loop() is not loop
        ):
            ready = self._ready = loop.create_future()
            self._ready_for = conn
            self._watch(loop, conn, ready)
        done, _ = await asyncio.wait({ready}, timeout=_left(deadline))
        return bool(done)

    def _watch(
        self,
        loop: asyncio.AbstractEventLoop,
        conn: "_connection.Connection",
        ready: "asyncio.Future[None]",
    ) -> None:
        fd = -1 if self._waiter is not None else conn.readiness()
        if fd >= 0:
            try:
                loop.add_reader(fd, _readable, loop, fd, ready, conn)
                return
            except NotImplementedError:
                pass
        if self._waiter is None:
            self._waiter = _Waiter()
        self._waiter.arm(conn, loop, ready)

    async def _paused(self, seconds: float) -> None:
        loop = _loop()
        future: "asyncio.Future[None]" = loop.create_future()
        self._pause = (loop, future)
        try:
            # interrupt or close may have come before the pause was set.
            if not (self._client._interrupted or self._client.closed):
                await asyncio.wait({future}, timeout=seconds)
        finally:
            self._pause = None

    async def close(self) -> None:
        """Closes the connection; a pending ``receive`` returns None."""
        self._client.close()
        if self._waiter is not None:
            self._waiter.stop()

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        await self.close()

    def __aiter__(self) -> AsyncIterator[Item]:
        """Yields items until the simulator quits (``Quit`` is the last unless
        reconnecting), the client is closed or interrupted. Iterating a client
        that is closed already raises ``ClientClosed``, as ``receive`` does."""
        return self._items()

    async def _items(self) -> AsyncIterator[Item]:
        if self._client.closed:
            raise ClientClosed()
        while not self._client.closed:
            item = await self.receive()
            if item is None:
                return
            yield item
            if isinstance(item, Quit) and not self._client.reconnects:
                return


def _readable(
    loop: asyncio.AbstractEventLoop,
    fd: int,
    ready: "asyncio.Future[None]",
    conn: "_connection.Connection",
) -> None:
    # The callback holds conn, so that its descriptor stays open while the
    # loop watches it; it watches until the first wake.
    loop.remove_reader(fd)
    _resolve(ready)


class _Connecting(Awaitable[AsyncClient]):
    """What ``connect`` returns: await it, or use it with ``async with``."""

    def __init__(
        self,
        name: str,
        config_index: Optional[int],
        reconnect: bool,
        timeout: Optional[float],
        wait: bool,
        backoff: Tuple[float, float],
    ) -> None:
        # Checked here, so that a wrong argument raises where connect is called.
        self._timeout = _arguments.seconds(timeout, "timeout")
        self._backoff = _arguments.backoff(backoff)
        self._arguments = (name, config_index, reconnect)
        self._wait = bool(wait)
        self._client: Optional[AsyncClient] = None

    def _open(self, timeout: Optional[float]) -> Client:
        name, config_index, reconnect = self._arguments
        return Client(
            name,
            config_index=config_index,
            reconnect=reconnect,
            timeout=timeout,
            backoff=self._backoff,
        )

    async def _connect(self) -> AsyncClient:
        loop = _loop()
        if not self._wait:
            client = await loop.run_in_executor(None, self._open, self._timeout)
            return AsyncClient(client)
        # Waiting for a simulator: each try on a worker thread, the pauses on
        # the event loop, so that cancelling the task ends the wait.
        tries = _backoff.Tries(self._backoff, self._timeout, loop.time())
        while True:
            left = tries.start(loop.time())
            try:
                client = await loop.run_in_executor(None, self._open, left)
                return AsyncClient(client)
            except NoConfigurationSection:
                raise
            except NoSimulator as error:
                await asyncio.sleep(tries.failed(error, loop.time()))

    def __await__(self) -> Generator[Any, None, AsyncClient]:
        return self._connect().__await__()

    async def __aenter__(self) -> AsyncClient:
        self._client = await self._connect()
        return self._client

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if self._client is not None:
            await self._client.close()


def connect(
    name: str,
    *,
    config_index: Optional[int] = None,
    reconnect: bool = False,
    timeout: Optional[float] = None,
    wait: bool = False,
    backoff: Tuple[float, float] = DEFAULT_BACKOFF,
) -> _Connecting:
    """Connects without blocking the event loop; see ``simwire.connect``.
    ``client = await connect(...)`` or ``async with connect(...) as client:``.
    Like ``simwire.connect`` it returns once the simulator answered; with
    ``wait=True`` the pauses between tries run on the event loop."""
    return _Connecting(name, config_index, reconnect, timeout, wait, backoff)
