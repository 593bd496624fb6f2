"""The stream's messages: JSON objects with a ``type``, built here for the
server and read here from the page (or any other client).

The server sends ``hello`` first, then ``state``, ``layout``, the latest
``values`` and the recent ``event`` messages, and from then on whatever
changes. A client may send ``add`` and ``remove``; anything else, or
anything malformed, is answered with an ``error`` message and changes
nothing.
"""

import json
import math
from typing import Any, Dict, List, NamedTuple, Optional, Union

from simwire import DATATYPE
from simwire._error_root import Error
from simwire.datasets import parse_datum
from simwire.protocol_tables import FIXED_TYPE_NAMES

#: The version of the stream's messages; a client can tell a change by it.
STREAM_VERSION = 1

#: The longest message a client may send, in bytes: an ``add`` of the
#: longest name and unit fits several times over.
MAX_CLIENT_MESSAGE = 4096

#: The types a datum may have on the stream: those with a fixed layout.
DATATYPE_NAMES = FIXED_TYPE_NAMES
NUMERIC_TYPES = frozenset(("FLOAT32", "FLOAT64", "INT32", "INT64"))

Json = Dict[str, Any]


def encode(message: Json) -> str:
    """A message as compact JSON text."""
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def json_value(value: Any) -> Any:
    """A datum's value as JSON can carry it: an infinite or undefined
    number is null, text that is not UTF-8 keeps its bytes as escapes."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace")
    return value


def hello(server: str, token_required: bool, period: str) -> Json:
    return {
        "type": "hello",
        "version": STREAM_VERSION,
        "server": server,
        "token_required": token_required,
        "period": period,
        "datatypes": list(DATATYPE_NAMES),
    }


def state(
    name: str,
    simulator: Optional[str],
    detail: str,
    paused: Optional[bool],
    since: float,
) -> Json:
    return {
        "type": "state",
        "state": name,
        "simulator": simulator,
        "detail": detail,
        "paused": paused,
        "since": since,
    }


def values(moment: float, changed: Dict[str, Any]) -> Json:
    return {"type": "values", "time": moment, "values": changed}


def event(moment: float, name: str, data: int) -> Json:
    return {"type": "event", "time": moment, "name": name, "data": data}


def overflow(dropped_events: int, dropped_errors: int = 0) -> Json:
    message: Json = {"type": "overflow", "dropped_events": dropped_events}
    if dropped_errors:
        message["dropped_errors"] = dropped_errors
    return message


def error(text: str, request: Optional[str] = None) -> Json:
    message: Json = {"type": "error", "error": text}
    if request is not None:
        message["request"] = request
    return message


# -- what a client sends ----------------------------------------------------


class Add(NamedTuple):
    """Show another datum."""

    name: str
    unit: Optional[str]
    datatype: DATATYPE


class Remove(NamedTuple):
    """Stop showing a datum, by its key."""

    key: str


Command = Union[Add, Remove]


class BadMessage(Error, ValueError):
    """A client's message that is not a command: the text says why; the
    ``request`` is the message's type when it had one."""

    def __init__(self, text: str, request: Optional[str] = None) -> None:
        super().__init__(text)
        self.request = request


_FIELDS = {
    "add": ({"type", "name"}, {"unit", "datatype"}),
    "remove": ({"type", "key"}, set()),
}


def _text_field(message: Json, field: str, kind: str) -> str:
    value = message[field]
    if not isinstance(value, str):
        raise BadMessage("%s: %r must be text, not %s" % (kind, field, _kind_of(value)), kind)
    return value


def _kind_of(value: Any) -> str:
    return {
        bool: "true/false",
        int: "a number",
        float: "a number",
        list: "a list",
        dict: "an object",
        type(None): "null",
    }.get(type(value), type(value).__name__)


def parse_command(text: Union[str, bytes]) -> Command:
    """A client's message as a command; ``BadMessage`` when it is none."""
    if isinstance(text, bytes):
        raise BadMessage("send commands as JSON text, not binary messages")
    size = len(text.encode("utf-8", "surrogatepass"))
    if size > MAX_CLIENT_MESSAGE:
        raise BadMessage(
            "a message of %d bytes is longer than the %d allowed" % (size, MAX_CLIENT_MESSAGE)
        )
    try:
        message = json.loads(text)
    except ValueError as problem:
        raise BadMessage("not JSON: %s" % problem)
    if not isinstance(message, dict):
        raise BadMessage("a command is a JSON object, not %s" % _kind_of(message))
    kind = message.get("type")
    if not isinstance(kind, str) or kind not in _FIELDS:
        raise BadMessage(
            "unknown command type %s (one of %s)"
            % (
                repr(kind[:40]) if isinstance(kind, str) else _kind_of(kind),
                ", ".join(sorted(_FIELDS)),
            )
        )
    required, optional = _FIELDS[kind]
    missing = sorted(required - set(message))
    if missing:
        raise BadMessage("%s: missing %s" % (kind, ", ".join(missing)), kind)
    unknown = sorted(set(message) - required - optional)
    if unknown:
        raise BadMessage(
            "%s: unknown field%s %s" % (kind, "s" if len(unknown) > 1 else "", ", ".join(unknown)),
            kind,
        )
    if kind == "remove":
        return Remove(_text_field(message, "key", kind))
    name = _text_field(message, "name", kind).strip()
    unit: Optional[str] = None
    if message.get("unit") is not None:
        unit = _text_field(message, "unit", kind).strip() or None
    type_name = "FLOAT64"
    if message.get("datatype") is not None:
        type_name = _text_field(message, "datatype", kind).strip().upper() or "FLOAT64"
    if type_name not in DATATYPE_NAMES:
        raise BadMessage(
            "add: unknown datatype %r (one of %s)" % (type_name[:40], ", ".join(DATATYPE_NAMES)),
            kind,
        )
    if not name:
        raise BadMessage("add: the name is empty", kind)
    datatype = DATATYPE.__members__[type_name]
    try:
        parse_datum((name, unit, datatype), "add")
    except (TypeError, ValueError) as problem:
        raise BadMessage(str(problem), kind)
    return Add(name, unit, datatype)


def layout_datum(
    key: str, name: str, unit: Optional[str], datatype: str, status: str, error_text: str
) -> Json:
    return {
        "key": key,
        "name": name,
        "unit": unit,
        "datatype": datatype,
        "numeric": datatype in NUMERIC_TYPES,
        "status": status,
        "error": error_text or None,
    }


def layout(datums: List[Json], events: List[Json]) -> Json:
    return {"type": "layout", "datums": datums, "events": events}
