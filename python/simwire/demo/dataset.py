"""What the demo asks for: a data set of datums and a list of events (the
tools' defaults), and how it shows their values."""

from typing import Any

from simwire.cli.datums import DatumArg
from simwire.cli.defaults import DEFAULT_DATUMS, DEFAULT_EVENTS, Datum

__all__ = ["DEFAULT_DATUMS", "DEFAULT_EVENTS", "Datum", "show", "from_command_line"]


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
