"""What the demo asks for: a data set of datums and a list of events, and
how to turn the value bytes back into values."""

import struct
from typing import Any, List, NamedTuple, Optional, Sequence

from simwire import DATATYPE


class Datum(NamedTuple):
    """One datum the demo shows: the simulator's name, its unit, its type and
    the decimals shown (None: two)."""

    name: str
    unit: str
    datatype: DATATYPE
    decimals: Optional[int]


DEFAULT_DATUMS = [
    Datum("TITLE", "", DATATYPE.STRING64, None),
    Datum("CIRCUIT LEG NAME", "", DATATYPE.STRING32, None),
    Datum("LATITUDE", "degrees", DATATYPE.FLOAT64, 6),
    Datum("LONGITUDE", "degrees", DATATYPE.FLOAT64, 6),
    Datum("ALTITUDE", "feet", DATATYPE.FLOAT64, 1),
    Datum("INDICATED AIRSPEED", "knots", DATATYPE.FLOAT64, 1),
    Datum("GROUND SPEED", "knots", DATATYPE.FLOAT64, 1),
    Datum("VERTICAL SPEED", "feet per minute", DATATYPE.FLOAT64, 0),
    Datum("HEADING", "degrees", DATATYPE.FLOAT64, 1),
    Datum("ON GROUND", "", DATATYPE.INT32, None),
]

DEFAULT_EVENTS = ["Takeoff", "Landing", "Leg", "Pause"]

_NUMBERS = {
    DATATYPE.INT32: "<i",
    DATATYPE.INT64: "<q",
    DATATYPE.FLOAT32: "<f",
    DATATYPE.FLOAT64: "<d",
}
_STRINGS = {
    DATATYPE.STRING8: 8,
    DATATYPE.STRING32: 32,
    DATATYPE.STRING64: 64,
    DATATYPE.STRING128: 128,
    DATATYPE.STRING256: 256,
    DATATYPE.STRING260: 260,
}
TYPE_NAMES = sorted(name for name, member in DATATYPE.__members__.items()
                    if member in _NUMBERS or member in _STRINGS)


def width(datatype: DATATYPE) -> int:
    if datatype in _NUMBERS:
        return struct.calcsize(_NUMBERS[datatype])
    return _STRINGS[datatype]


def total_width(datums: Sequence[Datum]) -> int:
    return sum(width(datum.datatype) for datum in datums)


def decode(datums: Sequence[Datum], raw: bytes) -> List[Any]:
    """The values of one data set, in the order of its datums."""
    found = []  # type: List[Any]
    offset = 0
    for datum in datums:
        size = width(datum.datatype)
        piece = raw[offset:offset + size]
        offset += size
        if datum.datatype in _NUMBERS:
            found.append(struct.unpack(_NUMBERS[datum.datatype], piece)[0])
        else:
            found.append(piece.split(b"\0", 1)[0].decode("utf-8", errors="replace"))
    return found


def show(datum: Datum, value: Any) -> str:
    """A value as the table shows it, with its unit."""
    if isinstance(value, float):
        decimals = 2 if datum.decimals is None else datum.decimals
        text = "%.*f" % (decimals, value)
    else:
        text = str(value)
    return ("%s %s" % (text, datum.unit)) if datum.unit else text


def parse_datum(text: str) -> Datum:
    """``NAME[,UNIT[,TYPE]]`` from the command line; the type defaults to
    FLOAT64 and is one of TYPE_NAMES."""
    parts = [part.strip() for part in text.split(",")]
    if not parts[0] or len(parts) > 3:
        raise ValueError("a datum is NAME[,UNIT[,TYPE]], not %r" % text)
    unit = parts[1] if len(parts) > 1 else ""
    type_name = parts[2].upper() if len(parts) > 2 else "FLOAT64"
    if type_name not in TYPE_NAMES:
        raise ValueError("unknown type %r (one of %s)" % (type_name, ", ".join(TYPE_NAMES)))
    datatype = DATATYPE.__members__[type_name]
    return Datum(parts[0], unit, datatype, None)
