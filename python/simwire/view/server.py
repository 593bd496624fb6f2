"""The view's web server (aiohttp): the page and its assets, the WebSocket
stream at ``/stream``, and the checks of ``security`` before anything.

``ViewServer`` puts the parts together: the ``Hub`` on the event loop, the
``ViewSession`` on its own thread telling the hub what happens, and one
sender task per WebSocket that hands its client what the hub has for it.
"""

import asyncio
import logging
import pathlib
import socket
from typing import Any, Awaitable, Callable, Dict, List, Optional, Tuple

from aiohttp import WSCloseCode, WSMsgType, web

from simwire import __version__

from . import connections, messages
from .hub import Hub, Subscriber
from .security import TOKEN_PARAMETER, Guard, Refusal, single_header
from .session import DatumChoice, Sink, ViewSession

STREAM_PATH = "/stream"

#: The largest WebSocket message the server reads at all; a larger one
#: closes the socket (1009, message too big). Between the size a command
#: may have (messages.MAX_CLIENT_MESSAGE) and this, the client gets an
#: error message and stays connected.
MAX_FRAME = 64 * 1024

#: The system's send buffer of each client's connection. Left to itself it
#: grows to megabytes, and a client that reads slowly would get values that
#: old; kept small, what waits for such a client is mostly the latest
#: values, merged by the hub.
SEND_BUFFER = 128 * 1024

#: How long a stopping server lets its clients' senders hand out the last state.
STOP_GRACE = 0.1
#: How long a client's handler may take to end once its socket is closed.
SHUTDOWN_TIMEOUT = 2.0

STATIC = pathlib.Path(__file__).resolve().parent / "static"
#: The page's files by path, with their content types: nothing else is served.
ASSETS = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/view.css": ("view.css", "text/css; charset=utf-8"),
    "/view.js": ("view.js", "text/javascript; charset=utf-8"),
    "/charts.js": ("charts.js", "text/javascript; charset=utf-8"),
    "/favicon.svg": ("favicon.svg", "image/svg+xml"),
}

#: Every response: nothing from elsewhere, no framing, no caching, and the
#: token never leaves in a Referer.
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'",
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}

Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]

_log = logging.getLogger(__name__)


def _load_assets() -> Dict[str, Tuple[bytes, str]]:
    return {
        path: ((STATIC / name).read_bytes(), content_type)
        for path, (name, content_type) in ASSETS.items()
    }


def _refuse(refusal: Refusal) -> web.Response:
    return web.Response(
        status=refusal.status,
        text="simwire view: %s\n" % refusal.reason,
        headers=SECURITY_HEADERS,
    )


class _LoopSink(Sink):
    """Hands the session's news to the hub on the event loop's thread."""

    def __init__(self, loop: asyncio.AbstractEventLoop, hub: Hub) -> None:
        self._loop = loop
        self._hub = hub

    def _call(self, function: Callable[..., None], *arguments: Any) -> None:
        try:
            self._loop.call_soon_threadsafe(function, *arguments)
        except RuntimeError:  # the loop is closed: the view is stopping
            pass

    def state(self, message: messages.Json) -> None:
        self._call(self._hub.set_state, message)

    def layout(self, message: messages.Json) -> None:
        self._call(self._hub.set_layout, message)

    def values(self, moment: float, changed: Dict[str, object]) -> None:
        self._call(self._hub.publish_values, moment, changed)

    def event(self, moment: float, name: str, data: int) -> None:
        self._call(self._hub.publish_event, moment, name, data)


class ViewServer:
    """The page and the stream on ``host``:``port`` (0: a free port), fed by
    a session with the simulator. ``token`` is required on every request
    when given (beyond loopback)."""

    def __init__(
        self,
        host: str,
        port: int,
        token: Optional[str],
        datums: Any,
        events: Any,
        period: Any,
        opener: Optional[Callable[[], Any]] = None,
        fallback: Optional[Callable[[], None]] = None,
        say: Optional[Callable[[str], None]] = None,
        max_connections: int = connections.MAX_CONNECTIONS,
        header_timeout: float = connections.HEADER_TIMEOUT,
    ) -> None:
        self.host = host
        self.requested_port = port
        self.token = token
        self.guard: Optional[Guard] = None
        self.hub = Hub(messages.hello("simwire %s" % __version__, token is not None, period.name))
        self._session_arguments = (datums, events, period, opener, fallback)
        self.session: Optional[ViewSession] = None
        self._assets = _load_assets()
        self._runner: Optional[web.AppRunner] = None
        self._say = say or _log.warning
        self._max_connections = max_connections
        self._header_timeout = header_timeout
        self.gate: Optional[connections.Gate] = None
        self._listener: Optional[asyncio.AbstractServer] = None
        self._previous_handler: Any = None
        # Each client's socket, with what the hub holds for it and its transport.
        self._clients: Dict[web.WebSocketResponse, Tuple[Subscriber, Any]] = {}

    # -- life --------------------------------------------------------------

    async def start(self) -> int:
        """Listens and starts the session; the port it listens on."""
        app = web.Application(middlewares=[self._check], client_max_size=MAX_FRAME)
        app.router.add_get(STREAM_PATH, self._stream)
        for path in ASSETS:
            app.router.add_get(path, self._asset)
        app.on_shutdown.append(self._close_sockets)
        self._runner = web.AppRunner(
            app,
            access_log=None,
            handle_signals=False,
            keepalive_timeout=connections.KEEPALIVE_TIMEOUT,
            lingering_time=connections.BODY_TIMEOUT,
        )
        await self._runner.setup()
        loop = asyncio.get_event_loop()
        # The socket is the gate's: every connection is counted and timed
        # before the web server sees it.
        server = self._runner.server
        assert server is not None  # made by setup
        gate = connections.Gate(
            server,
            connections.connection_cap(self._max_connections),
            self._say,
            self._header_timeout,
        )
        self.gate = gate
        self._previous_handler = loop.get_exception_handler()
        loop.set_exception_handler(gate.loop_exception)
        self._listener = await loop.create_server(
            gate.protocol, self.host, self.requested_port, reuse_address=True
        )
        port = int(self._listener.sockets[0].getsockname()[1])
        self.guard = Guard(self.host, port, self.token)
        datums, events, period, opener, fallback = self._session_arguments
        sink = _LoopSink(loop, self.hub)
        self.session = ViewSession(sink, datums, events, period, opener, fallback).start()
        return port

    async def stop(self) -> None:
        """Tells the clients, closes their sockets, ends the session."""
        if self.session is not None:
            await asyncio.get_event_loop().run_in_executor(None, self.session.stop)
        # The session's last state comes through the loop: let the senders
        # hand it out before the sockets close.
        await asyncio.sleep(STOP_GRACE)
        if self._listener is not None:
            self._listener.close()
        if self._runner is not None:
            # The listener is the gate's, not a site of the runner's, and some
            # versions of the web server shut connections down only through a
            # site: without this the clients are never told, and their
            # handlers are left pending on the loop.
            await self._runner.shutdown()
            if self._runner.server is not None:
                await self._runner.server.shutdown(SHUTDOWN_TIMEOUT)
            await self._runner.cleanup()
        if self.gate is not None:
            asyncio.get_event_loop().set_exception_handler(self._previous_handler)
        self.hub.close()

    async def _close_sockets(self, app: web.Application) -> None:
        for ws in list(self._clients):
            await ws.close(code=WSCloseCode.GOING_AWAY, message=b"the view is stopping")

    def backlogs(self) -> List[Tuple[int, int]]:
        """Per client: the messages the hub holds for it and the bytes its
        transport holds, not yet taken by the system (call on the loop)."""
        return [
            (subscriber.pending, transport.get_write_buffer_size() if transport else 0)
            for subscriber, transport in self._clients.values()
        ]

    # -- requests ----------------------------------------------------------

    @web.middleware
    async def _check(self, request: web.Request, handler: Handler) -> web.StreamResponse:
        guard = self.guard
        if guard is None:
            return _refuse(Refusal(503, "starting"))
        if self.gate is not None:
            self.gate.started(request.transport)
        host = request.headers.get("Host")
        refusal = single_header("Host", request.headers.getall("Host", ()))
        if refusal is None:
            refusal = guard.check_host(host)
        if refusal is None:
            refusal = guard.check_token(
                (request.query.get(TOKEN_PARAMETER), request.cookies.get(guard.cookie_name))
            )
        if refusal is not None:
            return _refuse(refusal)
        response = await handler(request)
        if (
            guard.token is not None
            and request.query.get(TOKEN_PARAMETER)
            and not isinstance(response, web.WebSocketResponse)
        ):
            # The page's own requests (its script, its style) carry the token
            # in a cookie that only this site's pages send.
            response.set_cookie(
                guard.cookie_name, guard.token, httponly=True, samesite="Strict", path="/"
            )
        return response

    async def _asset(self, request: web.Request) -> web.Response:
        body, content_type = self._assets[request.path]
        return web.Response(
            body=body, headers=dict(SECURITY_HEADERS, **{"Content-Type": content_type})
        )

    async def _stream(self, request: web.Request) -> web.StreamResponse:
        assert self.guard is not None
        refusal = single_header("Origin", request.headers.getall("Origin", ()))
        if refusal is None:
            refusal = self.guard.check_origin(
                request.headers.get("Origin"), request.headers.get("Host", "")
            )
        if refusal is not None:
            return _refuse(refusal)
        ws = web.WebSocketResponse(max_msg_size=MAX_FRAME, compress=False)
        if not ws.can_prepare(request).ok:
            return _refuse(
                Refusal(400, "%s is the WebSocket stream: connect with a WebSocket" % STREAM_PATH)
            )
        await ws.prepare(request)
        transport = request.transport
        raw = transport.get_extra_info("socket") if transport is not None else None
        if raw is not None:
            try:
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
            except OSError:
                pass  # the system's own size then
        subscriber = self.hub.subscribe()
        self._clients[ws] = (subscriber, transport)
        sender = asyncio.ensure_future(self._send(ws, subscriber))
        try:
            async for message in ws:
                if message.type == WSMsgType.TEXT:
                    self._command(subscriber, message.data)
                elif message.type == WSMsgType.BINARY:
                    self._command(subscriber, bytes(message.data))
                elif message.type == WSMsgType.ERROR:
                    break
        finally:
            subscriber.close()
            self._clients.pop(ws, None)
            sender.cancel()
            try:
                await sender
            except (asyncio.CancelledError, Exception):
                pass
        return ws

    async def _send(self, ws: web.WebSocketResponse, subscriber: Subscriber) -> None:
        """Hands the client what the hub has for it, as fast as it takes it."""
        try:
            while not ws.closed:
                texts = await subscriber.next_messages()
                if not texts:
                    break
                for text in texts:
                    await ws.send_str(text)
        except (ConnectionError, RuntimeError):
            pass  # the client went away; the reader ends too
        finally:
            if not ws.closed:
                await ws.close()

    def _command(self, subscriber: Subscriber, data: Any) -> None:
        session = self.session
        try:
            command = messages.parse_command(data)
            assert session is not None
            if isinstance(command, messages.Add):
                session.add(DatumChoice(command.name, command.unit, command.datatype))
            else:
                try:
                    session.remove(command.key)
                except KeyError:
                    raise messages.BadMessage(
                        "remove: no datum has the key %r" % command.key[:100], "remove"
                    )
        except messages.BadMessage as problem:
            subscriber.reply(messages.error(str(problem), problem.request))
        except ValueError as problem:
            subscriber.reply(messages.error(str(problem), "add"))
