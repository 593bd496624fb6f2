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
    Callable,
    Generator,
    List,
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


class _Waiter:
    """The one thread of a client whose loop cannot watch descriptors: while
    receives await, it waits on the connection's event and hands each wake to
    the loop."""

    def __init__(self, wake: Callable[[], None]) -> None:
        self._wake = wake
        self._changed = threading.Condition()
        self._job: Optional[Tuple[Any, asyncio.AbstractEventLoop]] = None
        self._stopped = False
        self._thread = threading.Thread(target=self._run, name="simwire-wait", daemon=True)
        self._thread.start()

    def arm(self, connection: "_connection.Connection", loop: asyncio.AbstractEventLoop) -> None:
        with self._changed:
            self._job = (connection, loop)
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
                connection, loop = cast(Any, self._job)
                self._job = None
            # Returns on the connection's event, which interrupt and close set.
            connection.wait(-1.0)
            try:
                loop.call_soon_threadsafe(self._wake)
            except RuntimeError:  # the loop was closed meanwhile
                pass


class AsyncClient:
    """One connection to the simulator for asyncio code; see ``simwire.Client``."""

    def __init__(self, client: Client) -> None:
        self._client = client
        # The receives awaiting the connection, each with its own future:
        # one wake resolves them all, and a cancelled one leaves the others.
        self._waiting: List[asyncio.Future[None]] = []
        # The connection and loop whose descriptor the loop watches, while it
        # does: from a receive's wait until a wake that finds nobody waiting.
        self._watched: Optional[Tuple[Any, asyncio.AbstractEventLoop, int]] = None
        self._waiter: Optional[_Waiter] = None  # where the loop cannot watch
        # A reconnect attempt running on a worker thread: it outlives a
        # cancelled receive, and the next receive takes its connection.
        self._attempt: Optional[asyncio.Future[Optional[Opening]]] = None
        # A pause between reconnect attempts, which interrupt and close end.
        self._pause: Optional[Tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] = None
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
        client = self._client
        if client._pending and not client._closed and timeout is None:  # most items
            return client._pop()
        seconds = _arguments.seconds(timeout, "timeout")
        client._check_open()
        deadline = None if seconds is None else time.monotonic() + seconds
        while True:
            attempt = self._attempt
            if attempt is not None:
                try:
                    # A cancel here leaves the attempt running for the next receive.
                    opening = await asyncio.shield(attempt)
                finally:
                    if attempt.done() and (attempt.cancelled() or attempt.exception()):
                        self._attempt = None  # what it raised is raised once
                self._attempt = None
                if opening is not None:
                    return client._reconnected(opening)
                continue
            conn = client._conn
            taken = client._take(deadline, False)
            if taken is TIMED_OUT:
                if conn is None or (deadline is not None and time.monotonic() >= deadline):
                    return None
                await self._readiness(conn, deadline)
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
            return taken  # type: ignore[return-value]

    async def _readiness(self, conn: "_connection.Connection", deadline: Optional[float]) -> None:
        """Waits until ``conn`` may have something (a wake can be spurious: the
        caller takes again) or ``deadline`` passes."""
        loop = _loop()
        future: asyncio.Future[None] = loop.create_future()
        self._waiting.append(future)
        timer = None
        if deadline is not None:
            timer = loop.call_at(
                loop.time() + max(0.0, deadline - time.monotonic()), _resolve, future
            )
        try:
            self._watch(conn, loop)
            await future
        finally:
            self._waiting.remove(future)
            if timer is not None:
                timer.cancel()

    def _watch(self, conn: "_connection.Connection", loop: asyncio.AbstractEventLoop) -> None:
        """Makes the loop watch ``conn``, unless it does already."""
        watched = self._watched
        if watched is not None:
            if watched[0] is conn and watched[1] is loop:
                return
            self._unwatch()
        if self._waiter is None:
            fd = conn.readiness()
            if fd >= 0:
                try:
                    loop.add_reader(fd, self._ready)
                    # Held here, so that the descriptor stays open while watched.
                    self._watched = (conn, loop, fd)
                    return
                except NotImplementedError:
                    pass
            self._waiter = _Waiter(self._ready)
        self._watched = (conn, loop, -1)
        self._waiter.arm(conn, loop)

    def _unwatch(self) -> None:
        watched, self._watched = self._watched, None
        if watched is not None and watched[2] >= 0 and not watched[1].is_closed():
            watched[1].remove_reader(watched[2])

    def _ready(self) -> None:
        # On the loop: the connection may have something. The descriptor is
        # emptied first, so that what comes from here on wakes the loop again.
        watched = self._watched
        if watched is None:
            return
        conn, loop, fd = watched
        if fd >= 0:
            conn.clear_readiness()
        if not self._waiting:
            # Nobody waits: the loop stops watching until a receive waits.
            self._unwatch()
            return
        for future in self._waiting:
            _resolve(future)
        if fd < 0:
            # The thread hands over one wake per arming.
            self._watched = None

    async def _paused(self, seconds: float) -> None:
        loop = _loop()
        future: asyncio.Future[None] = loop.create_future()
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
        # What is left to wake: the receives see the client closed.
        for future in self._waiting:
            _resolve(future)
        self._unwatch()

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
        if self._client.closed:
            raise ClientClosed()
        return _Items(self)


class _Items(AsyncIterator[Item]):
    """``async for`` over a client: the items taken already are handed out
    here, the rest awaited from ``receive``. A class with a coroutine per
    step rather than an async generator, whose step costs several times as
    much on recent Pythons."""

    __slots__ = ("_client", "_sync", "_pending", "_reconnect", "_ended")

    def __init__(self, client: AsyncClient) -> None:
        self._client = client
        self._sync = client.client
        self._pending = self._sync._pending
        self._reconnect = self._sync.reconnects
        self._ended = False

    async def __anext__(self) -> Item:
        pending = self._pending
        if pending and not self._ended and not self._sync._closed:
            item = pending.popleft()
            if type(item) is not Quit:
                return item
        elif self._ended or self._sync._closed:
            raise StopAsyncIteration
        else:
            received = await self._client.receive()
            if received is None:
                raise StopAsyncIteration
            item = received
        if type(item) is Quit:
            if self._reconnect:
                self._sync._quit_seen = True  # as receive does: it reconnects next
            else:
                self._ended = True
        return item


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
