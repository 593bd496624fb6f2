"""The data set and events that the tools show when given none: the demo,
`simwire view` and `simwire bridge`."""

from typing import NamedTuple, Optional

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
