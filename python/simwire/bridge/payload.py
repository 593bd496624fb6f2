"""What the messages carry.

A datum's topic holds its value as plain text, so that the smallest
subscriber can read it with ``atof`` or a string compare: a number as the
shortest text that reads back as the same value (``1234.5``, ``0``, ``-3``:
a whole number has no ``.0``), an
integer in decimal, text as it is (UTF-8; bytes that are not UTF-8 as
``\\xNN`` escapes), an infinite or undefined number as ``inf``, ``-inf`` or
``nan``. An event's topic holds its value, a decimal integer. The data
topic holds one JSON object per data set and sample::

    {"time": "2026-12-17T05:30:01.123456Z", "object_id": 1,
     "values": {"altitude": 1234.5, "circuit_leg_name": "Upwind"}}

where an infinite or undefined number is ``null``.
"""

import json
import math
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple


def rounded(value: Any, places: Optional[int]) -> Any:
    """A float rounded to ``places`` decimals (None: as it is); anything
    else as it is. Rounding happens before the change check, so that noise
    below the last decimal shown is no change; ``-0.0`` becomes ``0.0``, as
    a display shows it."""
    if places is None or not isinstance(value, float) or not math.isfinite(value):
        return value
    return round(value, places) + 0.0


def rounded_all(values: Sequence[Any], places: Sequence[Optional[int]]) -> Tuple[Any, ...]:
    """``rounded`` of each value to its own places: every sample goes
    through it, so in one comprehension rather than a call per value (a
    finite float is one whose difference with itself is 0)."""
    return tuple(
        [
            round(v, p) + 0.0 if p is not None and isinstance(v, float) and v - v == 0.0 else v
            for v, p in zip(values, places)
        ]
    )


def value_text(value: Any) -> bytes:
    """The plain-text payload of one value."""
    if isinstance(value, float):
        if math.isnan(value):
            return b"nan"
        text = repr(value)
        if text.endswith(".0"):
            text = text[:-2]
        return text.encode("ascii")
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace").encode("utf-8")
    return str(value).encode("utf-8")


def event_text(data: int) -> bytes:
    """The payload of one event: its value in decimal."""
    return b"%d" % data


#: The last whole second formatted, and its text: samples come many times a
#: second, and formatting a date is most of what a sample's JSON costs.
_second: List[Any] = [None, ""]


def timestamp(moment: float) -> str:
    """``2026-12-17T05:30:01.123456Z``: a time in UTC."""
    whole = math.floor(moment)
    micros = int(round((moment - whole) * 1e6))
    if micros >= 1000000:  # rounds up into the next second
        whole, micros = whole + 1, micros - 1000000
    if _second[0] != whole:
        _second[1] = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole))
        _second[0] = whole
    return "%s.%06dZ" % (_second[1], micros)


def _json_value(value: Any) -> Any:
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace")
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _text_of_bytes(value: Any) -> Any:
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace")
    raise TypeError("%r cannot be a JSON value" % (value,))


#: Made once: ``json.dumps`` with options makes an encoder on every call.
_ENCODE = json.JSONEncoder(ensure_ascii=False, allow_nan=False, default=_text_of_bytes).encode
_ENCODE_PLAIN = json.JSONEncoder(ensure_ascii=False, allow_nan=False).encode


def sample_json(
    moment: float, object_id: int, fields: Sequence[str], values: Sequence[Any]
) -> bytes:
    """The JSON payload of one data set's sample."""
    record: Dict[str, Any] = {
        "time": timestamp(moment),
        "object_id": object_id,
        "values": dict(zip(fields, values)),
    }
    try:
        # Most samples hold no number that is not finite: the encoder takes
        # them as they are, and text that came as bytes through its hook.
        text = _ENCODE(record)
    except ValueError:
        record["values"] = {field: _json_value(value) for field, value in zip(fields, values)}
        text = _ENCODE_PLAIN(record)
    return text.encode("utf-8")
