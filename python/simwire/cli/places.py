"""Where the client looks for the simulator, as the client library settles it
(configuration files, the settings they give, published ports, the pipe), for
``simwire doctor`` to show."""

from typing import List, NamedTuple, Optional, Tuple

from simwire import _connection, _files
from simwire.client import DEFAULT_CONFIGURATION

#: The keys the client reads from its section, and the words Protocol takes.
KEYS = (
    "Protocol",
    "Address",
    "Port",
    "MaxReceiveSize",
    "DisableNagle",
    "MaxReceiveQueueSize",
    "MaxSendQueueSize",
)
PROTOCOLS = ("Auto", "Pipe", "IPv4", "IPv6")
#: The protocol codes of the settings, in words.
PROTOCOL_PIPE = 1
PROTOCOL_IPV4 = 2
PROTOCOL_IPV6 = 23
PROTOCOL_NAMES = {
    PROTOCOL_PIPE: "pipe first (Auto)",
    PROTOCOL_IPV4: "TCP IPv4",
    PROTOCOL_IPV6: "TCP IPv6",
}


class ConfigFile(NamedTuple):
    """One place of the configuration file and what its section holds."""

    path: str
    exists: bool
    entries: Tuple[Tuple[str, str], ...]  # (key, value) of the section read
    sections: Tuple[str, ...]  # every section the file has
    #: Why a file that is there is not read ("it is a FIFO, not a regular
    #: file"); "" when it is read.
    problem: str = ""


class PortValue(NamedTuple):
    """One published port: the registry value's name, its text (None when
    absent) and the port the client takes from it ("" for none)."""

    name: str
    text: Optional[str]
    port: str


class Places(NamedTuple):
    """Everything an open with one configuration index reads, without connecting."""

    section: str
    section_found: bool
    files: Tuple[ConfigFile, ...]
    protocol: int
    address: str
    port: str
    max_receive_size: int
    disable_nagle: bool
    registry: str
    registry_key: str
    ports: Tuple[PortValue, ...]
    pipe: str
    default_pipe: str


def _text(data: bytes) -> str:
    return data.decode("utf-8", "replace")


def section_names(path: str) -> Tuple[str, ...]:
    """The names of the sections of an INI file, in order, for display only
    (the client's own reader decides what is read): a line ``[NAME]``, blanks
    around it ignored; lines starting with ``;`` are comments."""
    try:
        data = _files.read_bytes(path, _files.CONFIG_LIMIT)
    except OSError:
        return ()
    names: List[str] = []
    for raw in data.splitlines():
        line = _text(raw).strip()
        if line.startswith("[") and "]" in line:
            names.append(line[1 : line.index("]")].strip())
    return tuple(names)


def _entry(text: str) -> Tuple[str, str]:
    key, _, value = text.partition("=")
    return key.strip(), value.strip()


def read(config_index: Optional[int]) -> Places:
    """What the library reads for ``config_index`` (None: the built-in
    settings; the files are then shown with section 0)."""
    raw = _connection.places(DEFAULT_CONFIGURATION if config_index is None else config_index)
    files = tuple(
        ConfigFile(
            _text(path),
            bool(exists),
            tuple(_entry(_text(e)) for e in entries),
            section_names(_text(path)) if exists and not problem else (),
            _text(problem),
        )
        for path, exists, entries, problem in raw["files"]
    )
    settings = raw["settings"]
    return Places(
        _text(raw["section"]),
        bool(raw["section_found"]),
        files,
        int(settings["protocol"]),
        _text(settings["address"]),
        _text(settings["port"]),
        int(settings["max_receive_size"]),
        bool(settings["disable_nagle"]),
        _text(raw["registry"]),
        _text(raw["registry_key"]),
        tuple(
            PortValue(_text(name), None if text is None else _text(text), _text(port))
            for name, text, port in raw["registry_values"]
        ),
        _text(raw["pipe"]),
        _text(raw["default_pipe"]),
    )


def unknown_keys(entries: Tuple[Tuple[str, str], ...]) -> List[str]:
    """The keys of a section that the client does not read, in words."""
    known = {key.lower() for key in KEYS}
    return [
        "%s is not a key the client reads (%s)" % (key, ", ".join(KEYS))
        for key, _ in entries
        if key.lower() not in known
    ]


def setting_source(places: Places, key: str) -> Optional[str]:
    """The file whose section gives ``key`` its value: the last one that sets
    it, since a later file wins."""
    source = None
    for config in places.files:
        for name, value in config.entries:
            if name.lower() == key.lower() and value:
                source = config.path
    return source
