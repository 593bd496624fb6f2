"""Datums as the command line writes them: ``NAME[,UNIT[,TYPE]]``."""

import argparse
from typing import Any, Dict, List, NamedTuple, Optional, Sequence

from simwire import DATATYPE, Client, DataSet
from simwire.datasets import field_name, parse_datum
from simwire.protocol_tables import FIXED_TYPE_NAMES

from .common import UsageError

#: The types a datum may have here, by name: those with a fixed layout.
TYPE_NAMES = FIXED_TYPE_NAMES


class DatumArg(NamedTuple):
    """One datum of the command line and the field (column) it fills."""

    field: str
    name: str
    unit: Optional[str]
    type: DATATYPE

    @property
    def label(self) -> str:
        """The datum as a person reads it: ``ALTITUDE (feet)``."""
        return "%s (%s)" % (self.name, self.unit) if self.unit else self.name


def add_argument(parser: argparse.ArgumentParser) -> None:
    """The positional datums of a command that requests a data set."""
    parser.add_argument(
        "datums",
        nargs="+",
        metavar="DATUM[,UNIT[,TYPE]]",
        help="a datum, its unit (may be empty) and its type (FLOAT64 when "
        "left out; one of %s)" % ", ".join(TYPE_NAMES),
    )


def parse(text: str) -> DatumArg:
    """One ``NAME[,UNIT[,TYPE]]``: the unit may be empty (the datum's own), the
    type is FLOAT64 when left out and is named in any case."""
    parts = [part.strip() for part in text.split(",")]
    if len(parts) > 3 or not parts[0]:
        raise UsageError(
            "%r is not a datum: write NAME[,UNIT[,TYPE]], for example "
            '"ALTITUDE,feet" or "TITLE,,STRING64"' % text
        )
    unit = parts[1] if len(parts) > 1 and parts[1] else None
    type_name = parts[2].upper() if len(parts) > 2 and parts[2] else "FLOAT64"
    if type_name not in TYPE_NAMES:
        raise UsageError(
            "unknown type %r in %r (one of %s)" % (parts[2], text, ", ".join(TYPE_NAMES))
        )
    datum_type = DATATYPE.__members__[type_name]
    try:
        parse_datum((parts[0], unit, datum_type), "datum %r" % text)
    except (TypeError, ValueError) as error:
        raise UsageError(str(error))
    return DatumArg(field_name(parts[0]), parts[0], unit, datum_type)


def parse_all(texts: Sequence[str]) -> List[DatumArg]:
    """Every datum of the command line; fields that would repeat (the same
    datum in two units) get a number: ``altitude``, ``altitude_2``."""
    datums: List[DatumArg] = []
    seen: Dict[str, int] = {}
    for text in texts:
        datum = parse(text)
        count = seen.get(datum.field, 0) + 1
        seen[datum.field] = count
        if count > 1:
            field = "%s_%d" % (datum.field, count)
            while field in seen:
                count += 1
                field = "%s_%d" % (datum.field, count)
            seen[field] = 1
            datum = datum._replace(field=field)
        datums.append(datum)
    return datums


def declare(client: Client, datums: Sequence[DatumArg]) -> "DataSet[Any]":
    """The data set of these datums, one field each."""
    return client.data_set(**{d.field: (d.name, d.unit, d.type) for d in datums})
