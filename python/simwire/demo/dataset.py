"""What the demo asks for: a data set of datums and a list of events, and
how it shows their values."""

from typing import Any, NamedTuple, Optional

from simwire import DATATYPE
from simwire.protocol_tables import FIXED_TYPE_NAMES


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

#: The types a datum may have: those with a fixed layout in the value bytes.
TYPE_NAMES = FIXED_TYPE_NAMES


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
