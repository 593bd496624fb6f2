"""Who may use the view's server: the Host header names this server (so a
page of another site that resolves its own name to this address gets
nothing), a WebSocket's Origin is this server's own page, and beyond
loopback every request carries the random token of the URL printed at the
start.

Pure functions and one class without the web stack, so that the rules are
tested on their own.
"""

import hmac
import ipaddress
import secrets
import socket
from typing import FrozenSet, Iterable, NamedTuple, Optional, Tuple, Union

#: The query parameter and (with the port appended) the cookie that carry
#: the token. Cookies are shared between the ports of one host, hence the port.
TOKEN_PARAMETER = "token"
TOKEN_COOKIE_PREFIX = "simwire_view_"

#: Bytes of randomness in a token (32 characters of URL-safe base64).
TOKEN_BYTES = 24

#: HTTP statuses of the refusals.
STATUS_BAD_REQUEST = 400  # a header that must come once came twice
STATUS_UNAUTHORIZED = 401  # no token where one is required
STATUS_FORBIDDEN = 403  # a wrong token, a foreign Origin
STATUS_MISDIRECTED = 421  # a Host header that does not name this server

_WILDCARDS = ("0.0.0.0", "::", "")


class Refusal(NamedTuple):
    """Why a request is turned away: the HTTP status and one sentence."""

    status: int
    reason: str


def _ip(text: str) -> Optional[Union[ipaddress.IPv4Address, ipaddress.IPv6Address]]:
    try:
        return ipaddress.ip_address(text)
    except ValueError:
        return None


def is_loopback(host: str) -> bool:
    """True for ``localhost`` and loopback addresses (127.0.0.0/8, ::1)."""
    if host.lower() == "localhost":
        return True
    address = _ip(host.strip("[]"))
    return address is not None and address.is_loopback


def new_token() -> str:
    """A fresh random token."""
    return secrets.token_urlsafe(TOKEN_BYTES)


def split_host(header: str) -> Optional[Tuple[str, int]]:
    """``name:port`` of a Host header as (lower-case name, port); port 80
    when it has none; None when it is not a host at all. IPv6 addresses
    come in brackets and leave without them."""
    text = header.strip().lower()
    if not text or any(c in text for c in " \t/\\@?#"):
        return None
    if text.startswith("["):
        end = text.find("]")
        if end < 0:
            return None
        name, rest = text[1:end], text[end + 1 :]
        address = _ip(name)
        if address is None or address.version != 6:
            return None
        if rest and not rest.startswith(":"):
            return None
        port_text = rest[1:] if rest else ""
    elif text.count(":") == 1:
        name, port_text = text.split(":")
    elif ":" in text:
        return None  # an IPv6 address needs its brackets
    else:
        name, port_text = text, ""
    if not name:
        return None
    if not port_text:
        return name, 80
    if not port_text.isdigit() or len(port_text) > 5 or not 0 < int(port_text) < 65536:
        return None
    return name, int(port_text)


def machine_names() -> FrozenSet[str]:
    """The names this machine goes by, lower case."""
    names = set()
    for look_up in (socket.gethostname, socket.getfqdn):
        try:
            name = look_up().lower()
        except OSError:
            continue
        if name:
            names.add(name)
    return frozenset(names)


def single_header(name: str, values: Iterable[str]) -> Optional[Refusal]:
    """None when a header that decides who may connect (Host, Origin) comes
    at most once: with two, a check could read one and the web stack or a
    proxy act on the other."""
    count = len(list(values))
    if count > 1:
        return Refusal(
            STATUS_BAD_REQUEST, "the request has %d %s headers; one at most" % (count, name)
        )
    return None


class Guard:
    """The checks of one server, bound to ``host`` and ``port``.

    ``token`` is None on loopback, where only local programs can reach the
    server; elsewhere it is required on every request.
    """

    def __init__(
        self,
        host: str,
        port: int,
        token: Optional[str],
        names: Optional[Iterable[str]] = None,
    ) -> None:
        self.host = host.strip("[]").lower()
        self.port = port
        self.token = token
        self.loopback = is_loopback(self.host)
        allowed = {self.host}
        if self.loopback:
            allowed.add("localhost")
            if self.host == "localhost":
                allowed.update(("127.0.0.1", "::1"))
        else:
            allowed.update(machine_names() if names is None else (n.lower() for n in names))
            if self.host in _WILDCARDS:
                allowed.add("localhost")
        self.names = frozenset(allowed)

    @property
    def token_required(self) -> bool:
        return self.token is not None

    @property
    def cookie_name(self) -> str:
        return "%s%d" % (TOKEN_COOKIE_PREFIX, self.port)

    def check_host(self, header: Optional[str]) -> Optional[Refusal]:
        """None when the Host header names this server."""
        if header is None:
            return Refusal(STATUS_MISDIRECTED, "the request has no Host header")
        parsed = split_host(header)
        if parsed is None:
            return Refusal(STATUS_MISDIRECTED, "the Host header %r is not a host" % header[:100])
        name, port = parsed
        if port != self.port:
            return Refusal(
                STATUS_MISDIRECTED,
                "the Host header %r names port %d; this server is on port %d"
                % (header[:100], port, self.port),
            )
        if name in self.names:
            return None
        address = _ip(name)
        # An address cannot be rebound to another machine as a name can: any
        # address that reached a server listening beyond loopback is fine.
        if address is not None and not self.loopback:
            return None
        return Refusal(
            STATUS_MISDIRECTED,
            "the Host header %r does not name this server (%s)"
            % (header[:100], ", ".join(sorted(self.names))),
        )

    def check_origin(self, origin: Optional[str], host_header: str) -> Optional[Refusal]:
        """None when a WebSocket's Origin is this server's own page (programs
        other than browsers send none, which is fine)."""
        if origin is None:
            return None
        if origin.strip().lower() == "http://" + host_header.strip().lower():
            return None
        return Refusal(
            STATUS_FORBIDDEN,
            "the WebSocket's Origin %r is not this server's page (http://%s)"
            % (origin[:100], host_header[:100]),
        )

    def check_token(self, given: Iterable[Optional[str]]) -> Optional[Refusal]:
        """None when no token is required or one of ``given`` is the token."""
        if self.token is None:
            return None
        offered = [value for value in given if value]
        if not offered:
            return Refusal(
                STATUS_UNAUTHORIZED,
                "this server listens beyond loopback and needs the token of the URL "
                "it printed (?%s=...)" % TOKEN_PARAMETER,
            )
        expected = self.token.encode("utf-8")
        for value in offered:
            if hmac.compare_digest(value.encode("utf-8", "replace"), expected):
                return None
        return Refusal(STATUS_FORBIDDEN, "wrong token")
