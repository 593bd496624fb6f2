"""A client's data definitions: which datums, in which unit and type, and
how their values are laid out in an object-data message.

Adding a datum checks it against the scenario. What is refused is answered
with an exception whose index is the argument of ``add_to_data_definition``
at fault (1 define_id, 2 datum_name, 3 second_name, 4 datum_type):

- a type without a fixed width (INVALID, STRINGV, the structures) or one
  that does not suit the datum (text as a number or the other way round):
  INVALID_DATA_TYPE, index 4;
- a datum no object of the scenario has: NAME_UNRECOGNIZED, index 2;
- a unit (the second name) that the stand-in does not know or that measures
  something else than the datum: NAME_UNRECOGNIZED, index 3. Datums without
  a unit (flags, counts, text) ignore the second name;
- a datum that would make the definition's message larger than the client
  takes (41088 bytes): INVALID_DATA_SIZE, index 4.
"""

from typing import TYPE_CHECKING, List, NamedTuple

from ..protocol_tables import (
    MAX_MESSAGE_SIZE,
    SIMOBJECT_DATA_VALUE_OFFSET,
    DataType,
    ExceptionCode,
    has_layout,
    name_of,
)
from . import values
from .names import key
from .requests import RequestError

if TYPE_CHECKING:
    from .frames import Snapshot
    from .scenario import Scenario, SimObject


class DefinedDatum(NamedTuple):
    key: str
    name: str
    datum_type: DataType
    factor: float
    kind: str


class Definition:
    """The datums of one data definition, in order, and their values' size."""

    def __init__(self) -> None:
        self.datums: List[DefinedDatum] = []
        self.size = 0  # bytes of values

    def add(self, scenario: "Scenario", datum_name: str, unit: str, datum_type: int) -> None:
        """Adds a datum; raises RequestError for what is refused."""
        if not has_layout(datum_type):
            raise RequestError(
                ExceptionCode.INVALID_DATA_TYPE,
                4,
                "datum type %s has no fixed layout" % name_of(DataType, datum_type),
            )
        datum = scenario.datum(datum_name)
        if datum is None:
            raise RequestError(ExceptionCode.NAME_UNRECOGNIZED, 2, "no datum %r" % datum_name)
        if values.kind_of_type(datum_type) != datum.kind:
            raise RequestError(
                ExceptionCode.INVALID_DATA_TYPE,
                4,
                "%s holds %s, not %s" % (datum.name, datum.kind, name_of(DataType, datum_type)),
            )
        factor = 1.0
        if datum.unit is not None and unit.strip():
            conversion = values.conversion(datum.unit, unit)
            if conversion is None:
                raise RequestError(
                    ExceptionCode.NAME_UNRECOGNIZED,
                    3,
                    "%s is in %s, which is not convertible to %r" % (datum.name, datum.unit, unit),
                )
            factor = conversion
        width = values.width(datum_type)
        if SIMOBJECT_DATA_VALUE_OFFSET + self.size + width > MAX_MESSAGE_SIZE:
            raise RequestError(
                ExceptionCode.INVALID_DATA_SIZE,
                4,
                "the definition would exceed %d bytes" % MAX_MESSAGE_SIZE,
            )
        self.datums.append(
            DefinedDatum(key(datum_name), datum.name, DataType(datum_type), factor, datum.kind)
        )
        self.size += width

    def encode(self, snapshot: "Snapshot", sim_object: "SimObject") -> bytes:
        """The value bytes for one object; a datum the object lacks is 0 or
        empty text."""
        parts = []
        for datum in self.datums:
            value = snapshot.value(sim_object, datum.key)
            if value is None:
                value = "" if datum.kind == values.TEXT else 0
            elif datum.factor != 1.0:
                value = value * datum.factor
            parts.append(values.encode(datum.datum_type, value))
        return b"".join(parts)
