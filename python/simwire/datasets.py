"""Data sets, requests and subscriptions: the objects a ``Client`` makes and
keeps valid across reconnects."""

import collections
import keyword
import re
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Generic,
    Optional,
    Sequence,
    Tuple,
    Type,
    TypeVar,
    Union,
)

from ._native import DATATYPE, PERIOD
from .protocol_tables import STRING_FIELD_SIZE, has_layout, values_width

#: The record type of a data set: the user's own ``typing.NamedTuple`` class,
#: or a named tuple made from the keywords (``Any`` to a type checker).
if TYPE_CHECKING:  # pragma: no cover
    # Bare ``Request``, ``DataSet`` and ``Data`` mean ``...[Any]``, as they did
    # before they took a record type: programs annotated that way keep passing
    # ``mypy --strict``. The type checker brings its own typing_extensions, so
    # nothing is needed at run time.
    from typing_extensions import TypeVar as _DefaultingTypeVar

    R = _DefaultingTypeVar("R", default=Any)
else:
    R = TypeVar("R")

#: A datum as the caller writes it: (name, unit) or (name, unit, DATATYPE).
DatumSpec = Union[Tuple[str, Optional[str]], Tuple[str, Optional[str], DATATYPE]]

#: The longest name, unit or event name in bytes (a text field with its NUL).
MAX_TEXT_BYTES = STRING_FIELD_SIZE - 1


def field_name(datum_name: str) -> str:
    """The field name derived from a datum name: lower case, every run of other
    characters an underscore ("FUEL TANK:2" -> "fuel_tank_2")."""
    name = re.sub(r"[^a-z0-9]+", "_", datum_name.lower()).strip("_")
    if not name:
        name = "value"
    if name[0].isdigit():
        name = "v_" + name
    if keyword.iskeyword(name):
        name += "_"
    return name


def encode_text(text: str, what: str) -> bytes:
    """UTF-8 bytes of a name for the wire; ValueError when it cannot be sent."""
    if not isinstance(text, str):
        raise TypeError("%s must be str, not %s" % (what, type(text).__name__))
    data = text.encode("utf-8")
    if b"\0" in data:
        raise ValueError("%s %r holds a NUL character" % (what, text))
    if len(data) > MAX_TEXT_BYTES:
        raise ValueError(
            "%s is %d bytes in UTF-8; at most %d fit" % (what, len(data), MAX_TEXT_BYTES)
        )
    return data


class Datum(collections.namedtuple("Datum", "name unit type")):
    """One datum of a data set: the simulator's name, its unit (or None) and
    its ``DATATYPE``."""

    __slots__ = ()


def parse_datum(given: Any, where: str) -> Datum:
    """Checks one datum as the caller wrote it; TypeError or ValueError naming
    ``where`` when it is not usable."""
    if not isinstance(given, tuple) or len(given) not in (2, 3):
        raise TypeError(
            "%s: a datum is (name, unit) or (name, unit, DATATYPE), not %r" % (where, given)
        )
    name, unit = given[0], given[1]
    datum_type = given[2] if len(given) == 3 else DATATYPE.FLOAT64
    encode_text(name, where + ": the datum name")
    if not name:
        raise ValueError("%s: the datum name is empty" % where)
    if unit is not None:
        encode_text(unit, where + ": the unit")
    if not isinstance(datum_type, DATATYPE):
        raise TypeError("%s: the type must be a DATATYPE member, not %r" % (where, datum_type))
    if not has_layout(int(datum_type)):
        raise ValueError(
            "%s: DATATYPE.%s has no fixed layout; use INT32, INT64, FLOAT32, "
            "FLOAT64 or STRING8 to STRING260" % (where, datum_type.name)
        )
    return Datum(name, unit, datum_type)


class DataSet(Generic[R]):
    """A data definition declared with ``Client.data_set``. Its data messages
    decode to ``record``, a named tuple with one field per datum: the
    caller's own ``typing.NamedTuple`` class when it gave one. ``client`` is
    the ``Client`` that declared it."""

    __slots__ = ("client", "define_id", "datums", "fields", "record", "__weakref__")

    def __init__(
        self,
        client: object,
        define_id: int,
        datums: Sequence[Datum],
        fields: Sequence[str],
        record: Optional[Type[R]] = None,
    ) -> None:
        self.client = client
        self.define_id = define_id
        self.datums: Tuple[Datum, ...] = tuple(datums)
        self.fields: Tuple[str, ...] = tuple(fields)
        self.record: Type[R] = (
            record if record is not None else collections.namedtuple("Values", self.fields)  # type: ignore[assignment]
        )

    @property
    def size(self) -> int:
        """The bytes its values take in a data message."""
        return values_width([int(datum.type) for datum in self.datums])

    def __repr__(self) -> str:
        return "<DataSet %d (%s)>" % (self.define_id, ", ".join(self.fields))


class Request(Generic[R]):
    """A data request made with ``Client.request`` or ``Client.request_by_type``;
    ``client`` is the ``Client`` that made it. Its data items carry values of
    its data set's record type; ``values_of`` hands them out typed."""

    __slots__ = (
        "client",
        "request_id",
        "data_set",
        "object_id",
        "period",
        "changed",
        "by_type",
        "active",
        "_cancel",
        "__weakref__",
    )

    def __init__(
        self,
        client: object,
        cancel: "Callable[[Request[Any]], None]",
        request_id: int,
        data_set: DataSet[R],
        object_id: int,
        period: PERIOD,
        changed: bool,
        by_type: bool,
    ) -> None:
        self.client = client
        self._cancel = cancel
        self.request_id = request_id
        self.data_set = data_set
        self.object_id = object_id
        self.period = period
        self.changed = changed
        self.by_type = by_type
        self.active = True

    def cancel(self) -> None:
        """Stops the request: sends it again with ``PERIOD.NEVER`` (a by-type
        request, answered once, only stops taking its answers)."""
        self._cancel(self)

    def values_of(self, item: Any) -> R:
        """The values of a data item that answers this request, typed as the
        data set's record (``ValueError`` for an item of another request)."""
        if item.request is not self:
            raise ValueError("%r answers %r, not %r" % (item, item.request, self))
        values: R = item.values
        return values

    def call_text(self) -> str:
        """The call that made it, as refusals name it."""
        if self.by_type:
            return "request_by_type(%r)" % (self.data_set,)
        return "request(%r, object_id=%d, period=PERIOD.%s, changed=%r)" % (
            self.data_set,
            self.object_id,
            self.period.name,
            self.changed,
        )

    def __repr__(self) -> str:
        return "<Request %d of %r>" % (self.request_id, self.data_set)


class Subscription:
    """A subscription to a system event made with ``Client.subscribe``;
    ``client`` is the ``Client`` that made it."""

    __slots__ = ("client", "event_id", "name", "active", "_cancel", "__weakref__")

    def __init__(
        self, client: object, cancel: "Callable[[Subscription], None]", event_id: int, name: str
    ) -> None:
        self.client = client
        self._cancel = cancel
        self.event_id = event_id
        self.name = name
        self.active = True

    def cancel(self) -> None:
        """Unsubscribes from the event."""
        self._cancel(self)

    def __repr__(self) -> str:
        return "<Subscription %d %r>" % (self.event_id, self.name)
