"""Value bytes: how one datum's value is laid out by its datum type, and the
units a datum can be asked for.

Numbers go into the numeric types (integers truncated toward zero and held to
the type's range, a value that is not finite as 0), text into the string
types (UTF-8, cut at a character boundary so that a NUL always fits, the rest
of the field zero). STRINGV and the structure types have no fixed layout
here: the stand-in refuses them when they are added to a definition.
"""

import math
import struct
from typing import Dict, List, Optional, Union

from ..protocol_tables import LAYOUTS, NUMBER, TEXT, layout_of

__all__ = [
    "NUMBER",
    "TEXT",
    "LAYOUTS",
    "width",
    "kind_of_type",
    "kind_of_value",
    "encode",
    "unit_name",
    "conversion",
    "known_units",
]

Value = Union[int, float, str, bytes]

_INTEGER_RANGES = {"<i": (-(2**31), 2**31 - 1), "<q": (-(2**63), 2**63 - 1)}
_FLOAT32_MAX = 3.4028234663852886e38


def width(datum_type: int) -> int:
    """Bytes of the datum type in the value bytes."""
    return layout_of(datum_type).width


def kind_of_type(datum_type: int) -> str:
    """NUMBER or TEXT: what a datum of the type holds."""
    return layout_of(datum_type).kind


def kind_of_value(value: object) -> str:
    """NUMBER or TEXT: what a value is."""
    return TEXT if isinstance(value, (str, bytes)) else NUMBER


def encode(datum_type: int, value: object) -> bytes:
    """The value bytes of one datum."""
    size, kind, layout = layout_of(datum_type)
    if kind == TEXT or layout is None:
        return _text_field(value, size)
    number = _as_number(value)
    if layout in _INTEGER_RANGES:
        low, high = _INTEGER_RANGES[layout]
        integer = int(number) if math.isfinite(number) else 0
        return struct.pack(layout, min(max(integer, low), high))
    if layout == "<f" and math.isfinite(number) and abs(number) > _FLOAT32_MAX:
        number = math.copysign(math.inf, number)
    return struct.pack(layout, number)


def _as_number(value: object) -> float:
    try:
        return float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError, OverflowError):
        return 0.0


def _text_field(value: object, size: int) -> bytes:
    if isinstance(value, bytes):
        data = value.split(b"\0", 1)[0]
    else:
        data = str(value).split("\0", 1)[0].encode("utf-8")
    if len(data) >= size:
        # Cut before a continuation byte, so no character is left in halves.
        data = data[: size - 1].decode("utf-8", errors="ignore").encode("utf-8")
    return data.ljust(size, b"\0")


# -- units -------------------------------------------------------------------

# dimension -> {unit name: factor to the dimension's base unit}
_UNITS: Dict[str, Dict[str, float]] = {
    "length": {
        "meters": 1.0,
        "feet": 0.3048,
        "kilometers": 1000.0,
        "nautical miles": 1852.0,
        "statute miles": 1609.344,
    },
    "speed": {
        "meters per second": 1.0,
        "knots": 1852.0 / 3600.0,
        "kilometers per hour": 1000.0 / 3600.0,
        "feet per minute": 0.3048 / 60.0,
        "feet per second": 0.3048,
        "miles per hour": 1609.344 / 3600.0,
    },
    "angle": {"degrees": 1.0, "radians": 180.0 / math.pi},
    "time": {"seconds": 1.0, "minutes": 60.0, "hours": 3600.0},
}

_ALIASES: Dict[str, str] = {
    "m": "meters",
    "meter": "meters",
    "metres": "meters",
    "metre": "meters",
    "ft": "feet",
    "foot": "feet",
    "km": "kilometers",
    "kilometer": "kilometers",
    "nm": "nautical miles",
    "nmi": "nautical miles",
    "mi": "statute miles",
    "m/s": "meters per second",
    "kt": "knots",
    "kts": "knots",
    "knot": "knots",
    "km/h": "kilometers per hour",
    "kph": "kilometers per hour",
    "fpm": "feet per minute",
    "ft/min": "feet per minute",
    "ft/s": "feet per second",
    "mph": "miles per hour",
    "deg": "degrees",
    "degree": "degrees",
    "rad": "radians",
    "radian": "radians",
    "s": "seconds",
    "sec": "seconds",
    "second": "seconds",
    "min": "minutes",
    "minute": "minutes",
    "h": "hours",
    "hour": "hours",
}

_DIMENSION_OF = {unit: dimension for dimension, units in _UNITS.items() for unit in units}


def unit_name(name: str) -> Optional[str]:
    """The unit's canonical name, or None when the stand-in does not know it."""
    key = " ".join(name.lower().split())
    key = _ALIASES.get(key, key)
    return key if key in _DIMENSION_OF else None


def conversion(from_unit: str, to_unit: str) -> Optional[float]:
    """The factor that turns a value in ``from_unit`` into ``to_unit``, or None
    when the units measure different things or are unknown."""
    source, target = unit_name(from_unit), unit_name(to_unit)
    if source is None or target is None or _DIMENSION_OF[source] != _DIMENSION_OF[target]:
        return None
    dimension = _UNITS[_DIMENSION_OF[source]]
    return dimension[source] / dimension[target]


def known_units() -> List[str]:
    """The canonical names of the units the stand-in converts."""
    return sorted(_DIMENSION_OF)
