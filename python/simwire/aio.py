"""The high-level client for asyncio.

``await simwire.aio.connect(...)`` or ``async with simwire.aio.connect(...)``
gives an ``AsyncClient``: the methods of ``simwire.Client``, as coroutines
where they may wait. Connecting and waiting run on worker threads, so the
event loop never blocks; a receive that is cancelled loses no item (the next
one hands it out), and ``close()`` from another task ends a pending receive.
"""

import asyncio
import concurrent.futures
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
    overload,
)

import simwire._arguments as _arguments
import simwire._backoff as _backoff

from ._native import PERIOD
from .client import DEFAULT_BACKOFF, Client, OpenReport
from .datasets import DataSet, DatumSpec, Request, Subscription
from .errors import ClientClosed, NoConfigurationSection, NoSimulator
from .items import Item, Quit

__all__ = ["connect", "AsyncClient"]

#: The longest a worker thread waits in one go: a client left open at exit
#: holds its worker at most this long.
RECEIVE_SLICE = 0.25

R = TypeVar("R")


def _loop() -> asyncio.AbstractEventLoop:
    return asyncio.get_event_loop()


class AsyncClient:
    """One connection to the simulator for asyncio code; see ``simwire.Client``."""

    def __init__(self, client: Client) -> None:
        self._client = client
        self._worker = concurrent.futures.ThreadPoolExecutor(
            max_workers=1, thread_name_prefix="simwire-receive"
        )
        # The take in progress: it outlives a cancelled receive, whose item
        # the next receive hands out.
        self._taking: Optional[asyncio.Future[Any]] = None
        # Set by interrupt(): tells an interrupted take from one whose slice
        # of time ran out, as both give None.
        self._interrupted = False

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
        next one that finds nothing queued."""
        # The flag first: a take that ends meanwhile for its slice of time
        # then counts as interrupted, and the client's own interrupt ends the
        # take after it, which counts as a slice.
        self._interrupted = True
        self._client.interrupt()

    async def receive(self, timeout: Optional[float] = None) -> Optional[Item]:
        """The next item, or None when ``timeout`` seconds pass with nothing,
        on ``interrupt()`` or when the client is closed. Raises what
        ``Client.receive`` raises."""
        seconds = _arguments.seconds(timeout, "timeout")
        if self._client.closed:
            raise ClientClosed()
        loop = _loop()
        deadline = None if seconds is None else loop.time() + seconds
        while True:
            if self._taking is None:
                self._taking = loop.run_in_executor(
                    self._worker, self._client.receive, RECEIVE_SLICE
                )
            taking = self._taking
            left = None if deadline is None else max(0.0, deadline - loop.time())
            # wait() leaves the take running when this task is cancelled.
            done, _ = await asyncio.wait({taking}, timeout=left)
            if not done:
                return None
            self._taking = None
            item = taking.result()
            if item is not None:
                return item  # type: ignore[no-any-return]
            if self._client.closed:
                return None
            if self._interrupted:
                self._interrupted = False
                return None
            if deadline is not None and loop.time() >= deadline:
                return None

    async def close(self) -> None:
        """Closes the connection; a pending ``receive`` returns None."""
        await _loop().run_in_executor(None, self._client.close)
        self._worker.shutdown(wait=False)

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
