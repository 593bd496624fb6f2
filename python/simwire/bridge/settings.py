"""Where the broker is and how to sign in to it: the broker URL, the user
name, the password (from the environment or a file, never from the command
line) and the TLS files."""

import ipaddress
import os
import stat
import urllib.parse
from typing import Callable, Mapping, Optional

from .. import _files
from .._error_root import Error

#: The environment variable that may hold the broker password.
PASSWORD_VARIABLE = "SIMWIRE_MQTT_PASSWORD"

#: URL scheme -> (TLS, default port).
SCHEMES = {"mqtt": (False, 1883), "mqtts": (True, 8883)}


class SettingsError(Error, ValueError):
    """A broker setting that cannot be used; the message says what to fix and
    never holds the password."""


class BrokerSettings:
    """How to reach one broker. The password is kept out of ``repr`` so that a
    settings object may be logged or shown."""

    __slots__ = ("host", "port", "tls", "username", "_password", "ca_file", "cert_file", "key_file")

    def __init__(
        self,
        host: str,
        port: Optional[int] = None,
        *,
        tls: bool = False,
        username: Optional[str] = None,
        password: Optional[str] = None,
        ca_file: Optional[str] = None,
        cert_file: Optional[str] = None,
        key_file: Optional[str] = None,
    ) -> None:
        if not host:
            raise SettingsError("the broker URL has no host")
        if port is None:
            port = SCHEMES["mqtts" if tls else "mqtt"][1]
        if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
            raise SettingsError("the broker port must be 1 to 65535, not %r" % (port,))
        if username == "":
            username = None
        if password is not None and username is None:
            raise SettingsError("a password was given but no user name (mqtt://USER@host)")
        if not tls and (ca_file or cert_file or key_file):
            raise SettingsError(
                "--ca-file, --cert-file and --key-file need TLS: write the URL as mqtts://"
            )
        if key_file and not cert_file:
            raise SettingsError("--key-file needs --cert-file (the client certificate)")
        self.host = host
        self.port = port
        self.tls = tls
        self.username = username
        self._password = password
        self.ca_file = ca_file
        self.cert_file = cert_file
        self.key_file = key_file

    @property
    def password(self) -> Optional[str]:
        """The password, or None."""
        return self._password

    @property
    def address(self) -> str:
        """``host:port`` as messages show it (``[::1]:1883`` for IPv6)."""
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s:%d" % (host, self.port)

    @property
    def url(self) -> str:
        """The broker's URL with the user name, never the password."""
        user = urllib.parse.quote(self.username, safe="") + "@" if self.username else ""
        return "%s://%s%s" % ("mqtts" if self.tls else "mqtt", user, self.address)

    @property
    def loopback(self) -> bool:
        """The broker is on this machine (nothing crosses a network)."""
        try:
            return ipaddress.ip_address(self.host).is_loopback
        except ValueError:
            return self.host.lower() == "localhost"

    def __repr__(self) -> str:
        return "BrokerSettings(%s, password=%s, ca_file=%r, cert_file=%r, key_file=%r)" % (
            self.url,
            "(set)" if self._password is not None else "None",
            self.ca_file,
            self.cert_file,
            self.key_file,
        )

    @classmethod
    def from_url(
        cls,
        url: str,
        *,
        username: Optional[str] = None,
        password: Optional[str] = None,
        ca_file: Optional[str] = None,
        cert_file: Optional[str] = None,
        key_file: Optional[str] = None,
    ) -> "BrokerSettings":
        """Settings from ``mqtt://[USER@]host[:port]`` or ``mqtts://...``. A
        password inside the URL is refused: a command line is visible to other
        users of the machine."""
        parts = _split(url)
        url_user = urllib.parse.unquote(parts.username) if parts.username else None
        if url_user and username and url_user != username:
            raise SettingsError(
                "the URL names user %r and --username %r: give one of them" % (url_user, username)
            )
        return cls(
            parts.hostname or "",
            _port(parts),
            tls=SCHEMES[parts.scheme.lower()][0],
            username=username or url_user,
            password=password,
            ca_file=ca_file,
            cert_file=cert_file,
            key_file=key_file,
        )


def _split(url: str) -> urllib.parse.SplitResult:
    """The URL's parts; a SettingsError that never repeats a password."""
    if not isinstance(url, str):
        raise SettingsError("the broker URL must be text, not %s" % type(url).__name__)
    try:
        parts = urllib.parse.urlsplit(url.strip())
    except ValueError as error:  # an unclosed IPv6 bracket, say
        raise SettingsError("%r is not a broker URL: %s" % (_without_userinfo(url), error))
    if parts.password is not None:
        raise SettingsError(
            "the broker URL holds a password; put it in the environment variable %s "
            "or a file named by --password-file instead (a command line is visible to "
            "other users)" % PASSWORD_VARIABLE
        )
    scheme = parts.scheme.lower()
    shown = _without_userinfo(url)
    if scheme not in SCHEMES:
        raise SettingsError(
            "%r is not a broker URL: write mqtt://HOST[:PORT] or mqtts://HOST[:PORT]" % shown
        )
    if parts.path not in ("", "/") or parts.query or parts.fragment:
        raise SettingsError(
            "%r: a broker URL is only mqtt[s]://[USER@]HOST[:PORT], with no path or query" % shown
        )
    if not parts.hostname:
        raise SettingsError("%r: the broker URL has no host" % shown)
    return parts


def _port(parts: urllib.parse.SplitResult) -> Optional[int]:
    try:
        return parts.port
    except ValueError:
        raise SettingsError(
            "%r: the port must be a number from 1 to 65535" % _without_userinfo(parts.geturl())
        )


def _without_userinfo(url: str) -> str:
    """The URL as an error message may repeat it: the user part left out."""
    scheme, sep, rest = url.partition("://")
    if not sep:
        return url
    authority, slash, tail = rest.partition("/")
    return scheme + sep + authority.rpartition("@")[2] + slash + tail


def read_password(
    environ: Mapping[str, str],
    password_file: Optional[str],
    warn: Callable[[str], None],
) -> Optional[str]:
    """The password from ``password_file`` (its first line) when one is named,
    else from the environment variable, else None. A file that others may
    read is used, with a warning."""
    if password_file is None:
        value = environ.get(PASSWORD_VARIABLE)
        return value if value else None
    try:
        with _files.open_regular(password_file, _files.PASSWORD_LIMIT) as file:
            info = os.fstat(file.fileno())
            data = file.read(_files.PASSWORD_LIMIT)
    except _files.UnreadableFile as error:
        raise SettingsError("cannot read the password file %r: %s" % (password_file, error.reason))
    except OSError as error:
        raise SettingsError(
            "cannot read the password file %r: %s" % (password_file, error.strerror or error)
        )
    if os.name != "nt" and info.st_mode & (stat.S_IRGRP | stat.S_IROTH):
        warn("the password file %r may be read by other users; chmod 600 it" % password_file)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise SettingsError("the password file %r is not UTF-8 text" % password_file)
    password = text.splitlines()[0] if text else ""
    if not password:
        raise SettingsError("the password file %r is empty" % password_file)
    return password
