"""Where the client looks for the simulator, and where the stand-in publishes itself.

The named pipe ``\\\\.\\pipe\\NAME`` is a Unix socket at ``PIPE_DIR/NAME`` (each
backslash of NAME a path separator), PIPE_DIR being ``$SIMWIRE_PIPE_DIR``, else
``$XDG_RUNTIME_DIR/simwire``, else ``/tmp/simwire-UID``. The client uses the
socket only when it and its folder belong to the user and the folder is not
writable by others, so the stand-in makes its folders 0700.

The registry of the current user is an INI file, ``$SIMWIRE_REGISTRY`` or
``${XDG_CONFIG_HOME:-$HOME/.config}/simwire/registry.ini``; the key path is the
section name and the simulator publishes its TCP ports there. On Windows the
pipe is the named pipe itself and the ports go into the real registry.

The names are those the native module was built with (the CMake cache
variables SIMWIRE_PIPE_NAME, SIMWIRE_REGISTRY_KEY, SIMWIRE_PORT_VALUE_IPV4 and
SIMWIRE_PORT_VALUE_IPV6), so that a stand-in always sits where its own client
looks.
"""

import configparser
import importlib
import os
import sys
from types import ModuleType
from typing import Dict, Optional

from .. import _files

_built: Optional[ModuleType]
try:  # written by the build
    _built = importlib.import_module("simwire._peer_names")
except ImportError:  # a source tree without a build
    _built = None

DEFAULT_PIPE_NAME = getattr(_built, "PIPE_NAME", "Simulator\\SimWire")
REGISTRY_KEY = getattr(_built, "REGISTRY_KEY", "SOFTWARE\\Simulator")
PORT_VALUE_IPV4 = getattr(_built, "PORT_VALUE_IPV4", "SimWire_Port_IPv4")
PORT_VALUE_IPV6 = getattr(_built, "PORT_VALUE_IPV6", "SimWire_Port_IPv6")

# Where publish_ports puts the ports on Windows when no file is named.
WINDOWS_REGISTRY = "HKEY_CURRENT_USER"


def pipe_dir() -> str:
    """The folder that holds the pipe stand-ins, as the client computes it."""
    configured = os.environ.get("SIMWIRE_PIPE_DIR")
    if configured:
        return configured
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "simwire")
    return "/tmp/simwire-%d" % os.getuid()


def pipe_path(name: str = DEFAULT_PIPE_NAME, directory: Optional[str] = None) -> str:
    """The socket path of the pipe ``name`` (after ``\\pipe\\``)."""
    return os.path.join(directory or pipe_dir(), *name.split("\\"))


def windows_pipe_path(name: str = DEFAULT_PIPE_NAME) -> str:
    """The Windows name of the local pipe ``name``."""
    return "\\\\.\\pipe\\" + name


def make_private_dirs(path: str) -> None:
    """Creates ``path`` and its missing parents 0700; an existing folder keeps
    its mode (the client then decides whether it trusts it)."""
    if os.path.isdir(path):
        return
    parent = os.path.dirname(path)
    if parent and parent != path:
        make_private_dirs(parent)
    os.mkdir(path, 0o700)
    os.chmod(path, 0o700)  # the umask may have taken bits away, never added


def registry_path() -> str:
    """The INI file that stands in for the current user's registry."""
    configured = os.environ.get("SIMWIRE_REGISTRY")
    if configured:
        return configured
    config_home = os.environ.get("XDG_CONFIG_HOME") or os.path.join(
        os.path.expanduser("~"), ".config"
    )
    return os.path.join(config_home, "simwire", "registry.ini")


def _read_registry(path: str) -> configparser.ConfigParser:
    """The registry file's contents (none when it is not there); an
    ``UnreadableFile`` for a FIFO, a device or a file past the cap, which the
    stand-in must neither wait on nor replace."""
    registry = configparser.ConfigParser(interpolation=None, delimiters=("=",))
    registry.optionxform = str  # type: ignore[assignment,method-assign]  # value names keep their case
    try:
        data = _files.read_bytes(path, _files.CONFIG_LIMIT)
    except FileNotFoundError:
        return registry
    registry.read_string(data.decode("utf-8", "replace"), source=path)
    return registry


def _write_registry(registry: configparser.ConfigParser, path: str) -> None:
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(path, "w") as file:
        registry.write(file, space_around_delimiters=False)


def publish_ports(
    ipv4: Optional[int] = None, ipv6: Optional[int] = None, path: Optional[str] = None
) -> str:
    """Writes the decimal ports under ``[SOFTWARE\\Simulator]``; a port of None
    removes its value. Other sections and values of the file are kept. On
    Windows, with no ``path``, the values go into the current user's registry.
    Returns where they went (for ``withdraw_ports``)."""
    if path is None and os.name == "nt":
        _set_windows_values({PORT_VALUE_IPV4: ipv4, PORT_VALUE_IPV6: ipv6})
        return WINDOWS_REGISTRY
    path = path or registry_path()
    registry = _read_registry(path)
    if not registry.has_section(REGISTRY_KEY):
        registry.add_section(REGISTRY_KEY)
    for name, port in ((PORT_VALUE_IPV6, ipv6), (PORT_VALUE_IPV4, ipv4)):
        if port is None:
            registry.remove_option(REGISTRY_KEY, name)
        else:
            registry.set(REGISTRY_KEY, name, str(port))
    _write_registry(registry, path)
    return path


def withdraw_ports(path: Optional[str] = None) -> None:
    """Removes both port values, and their section when nothing else is left
    in it; the file's other contents stay (a file left empty is removed)."""
    if path == WINDOWS_REGISTRY or (path is None and os.name == "nt"):
        _set_windows_values({PORT_VALUE_IPV4: None, PORT_VALUE_IPV6: None})
        return
    path = path or registry_path()
    if not os.path.exists(path):
        return
    registry = _read_registry(path)
    if not registry.has_section(REGISTRY_KEY):
        return
    registry.remove_option(REGISTRY_KEY, PORT_VALUE_IPV4)
    registry.remove_option(REGISTRY_KEY, PORT_VALUE_IPV6)
    if not registry.options(REGISTRY_KEY):
        registry.remove_section(REGISTRY_KEY)
    if registry.sections():
        _write_registry(registry, path)
    else:
        os.remove(path)  # nothing left in it but what the stand-in wrote


def _set_windows_values(values: Dict[str, Optional[int]]) -> None:
    """Writes (a port) or deletes (None) string values under the key; a key
    left with no values and no subkeys is deleted."""
    if sys.platform != "win32":
        raise OSError("the registry is a Windows service")
    import winreg

    with winreg.CreateKey(winreg.HKEY_CURRENT_USER, REGISTRY_KEY) as registry_key:
        for name, port in values.items():
            if port is None:
                try:
                    winreg.DeleteValue(registry_key, name)
                except FileNotFoundError:
                    pass
            else:
                winreg.SetValueEx(registry_key, name, 0, winreg.REG_SZ, str(port))
        subkeys, value_count, _ = winreg.QueryInfoKey(registry_key)
    if subkeys == 0 and value_count == 0:
        try:
            winreg.DeleteKey(winreg.HKEY_CURRENT_USER, REGISTRY_KEY)
        except OSError:
            pass
