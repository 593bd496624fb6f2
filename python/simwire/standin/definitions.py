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

from collections import namedtuple

from . import values
from .codes import DataType, ExceptionCode
from .messages import SIMOBJECT_DATA_VALUE_OFFSET
from .requests import RequestError
from .scenario import key

# The largest message the client takes with its built-in settings.
MAX_MESSAGE = 41088

DefinedDatum = namedtuple("DefinedDatum", "key name datum_type factor kind")


class Definition:
    def __init__(self):
        self.datums = []
        self.size = 0  # bytes of values

    def add(self, scenario, datum_name, unit, datum_type):
        if datum_type not in values.LAYOUTS:
            raise RequestError(ExceptionCode.INVALID_DATA_TYPE, 4,
                               "datum type %s has no fixed layout" % _type_name(datum_type))
        datum = scenario.datum(datum_name)
        if datum is None:
            raise RequestError(ExceptionCode.NAME_UNRECOGNIZED, 2, "no datum %r" % datum_name)
        if values.kind_of_type(datum_type) != datum.kind:
            raise RequestError(ExceptionCode.INVALID_DATA_TYPE, 4, "%s holds %s, not %s"
                               % (datum.name, datum.kind, _type_name(datum_type)))
        factor = 1.0
        if datum.unit is not None and unit.strip():
            factor = values.conversion(datum.unit, unit)
            if factor is None:
                raise RequestError(ExceptionCode.NAME_UNRECOGNIZED, 3,
                                   "%s is in %s, which is not convertible to %r"
                                   % (datum.name, datum.unit, unit))
        width = values.width(datum_type)
        if SIMOBJECT_DATA_VALUE_OFFSET + self.size + width > MAX_MESSAGE:
            raise RequestError(ExceptionCode.INVALID_DATA_SIZE, 4,
                               "the definition would exceed %d bytes" % MAX_MESSAGE)
        self.datums.append(DefinedDatum(key(datum_name), datum.name, DataType(datum_type),
                                        factor, datum.kind))
        self.size += width

    def encode(self, snapshot, sim_object):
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


def _type_name(datum_type):
    try:
        return DataType(datum_type).name
    except ValueError:
        return str(datum_type)
