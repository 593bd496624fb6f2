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
from typing import Any, AsyncIterator, Awaitable, Generator, Optional, Type

from ._native import PERIOD
from .client import TIMED_OUT, Client, OpenReport
from .datasets import DataSet, DatumSpec, Request, Subscription
from .items import Item, Quit

__all__ = ["connect", "AsyncClient"]

#: The longest a worker thread waits in one go: a client left open at exit
#: holds its worker at most this long.
RECEIVE_SLICE = 0.25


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

    def data_set(self, *datums: DatumSpec, **named_datums: DatumSpec) -> DataSet:
        """See ``Client.data_set``; sends without waiting."""
        return self._client.data_set(*datums, **named_datums)

    def request(
        self,
        data_set: DataSet,
        *,
        object_id: int = 0,
        period: PERIOD = PERIOD.SECOND,
        changed: bool = False,
    ) -> Request:
        """See ``Client.request``; sends without waiting."""
        return self._client.request(data_set, object_id=object_id, period=period, changed=changed)

    def request_by_type(self, data_set: DataSet) -> Request:
        """See ``Client.request_by_type``; sends without waiting."""
        return self._client.request_by_type(data_set)

    def subscribe(self, event_name: str) -> Subscription:
        """See ``Client.subscribe``; sends without waiting."""
        return self._client.subscribe(event_name)

    def interrupt(self) -> None:
        """Makes a pending ``receive`` return None."""
        self._client.interrupt()

    async def receive(self, timeout: Optional[float] = None) -> Optional[Item]:
        """The next item, or None when ``timeout`` seconds pass with nothing,
        on ``interrupt()`` or when the client is closed. Raises what
        ``Client.receive`` raises."""
        self._client._check_open()
        loop = _loop()
        deadline = None if timeout is None else loop.time() + max(0.0, timeout)
        while True:
            if self._taking is None:
                self._taking = loop.run_in_executor(
                    self._worker, self._client._receive, RECEIVE_SLICE
                )
            taking = self._taking
            left = None if deadline is None else max(0.0, deadline - loop.time())
            # wait() leaves the take running when this task is cancelled.
            done, _ = await asyncio.wait({taking}, timeout=left)
            if not done:
                return None
            self._taking = None
            item = taking.result()
            if item is not TIMED_OUT:
                return item  # type: ignore[no-any-return]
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
        reconnecting), the client is closed or interrupted."""
        return self._items()

    async def _items(self) -> AsyncIterator[Item]:
        while not self._client.closed:
            item = await self.receive()
            if item is None:
                return
            yield item
            if isinstance(item, Quit) and not self._client._reconnect:
                return


class _Connecting(Awaitable[AsyncClient]):
    """What ``connect`` returns: await it, or use it with ``async with``."""

    def __init__(
        self, name: str, config_index: Optional[int], reconnect: bool, timeout: Optional[float]
    ) -> None:
        self._arguments = (name, config_index, reconnect, timeout)
        self._client: Optional[AsyncClient] = None

    async def _connect(self) -> AsyncClient:
        name, config_index, reconnect, timeout = self._arguments
        client = await _loop().run_in_executor(
            None,
            lambda: Client(name, config_index=config_index, reconnect=reconnect, timeout=timeout),
        )
        return AsyncClient(client)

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
) -> _Connecting:
    """Connects without blocking the event loop; see ``simwire.connect``.
    ``client = await connect(...)`` or ``async with connect(...) as client:``."""
    return _Connecting(name, config_index, reconnect, timeout)
