"""What the demo asks for: a data set of datums and a list of events, and
how it shows their values."""

from typing import Any, NamedTuple, Optional

from simwire import DATATYPE
from simwire.cli.datums import DatumArg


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


def show(datum: Datum, value: Any) -> str:
    """A value as the table shows it, with its unit."""
    if isinstance(value, float):
        decimals = 2 if datum.decimals is None else datum.decimals
        text = "%.*f" % (decimals, value)
    else:
        text = str(value)
    return ("%s %s" % (text, datum.unit)) if datum.unit else text


def from_command_line(datum: DatumArg) -> Datum:
    """A datum read from the command line by the simwire command's own rules,
    as the demo shows it: no unit is an empty one, and floats get two decimals."""
    return Datum(datum.name, datum.unit or "", datum.type, None)
