"""Refusals in words: which argument of which call the simulator refused,
named by what it means and what it was, with a hint where the cause is
certain.

The simulator numbers the argument at fault by its position in the
wire-level method's arguments, counted from 1 (0: the request as a whole):
``add_to_data_definition(define_id, datum_name, unit, datum_type)``,
``request_data_on_sim_object(request_id, define_id, object_id, period,
flags)``, ``request_data_on_sim_object_type(request_id, define_id)``,
``subscribe_to_system_event(event_id, event_name)`` and
``unsubscribe_from_system_event(event_id)``.
"""

import enum
from typing import Any, NamedTuple, Optional

from ._native import EXCEPTION
from .datasets import DataSet, Datum, Request, Subscription
from .protocol_tables import NUMBER, TEXT, layout_of

#: The index of a refusal of the request as a whole.
WHOLE_REQUEST = 0


class DatumArgument(enum.IntEnum):
    """The arguments of adding a datum to a data set."""

    DEFINE_ID = 1
    DATUM_NAME = 2
    UNIT = 3
    DATUM_TYPE = 4


class RequestArgument(enum.IntEnum):
    """The arguments of a data request (by type: the first two)."""

    REQUEST_ID = 1
    DEFINE_ID = 2
    OBJECT_ID = 3
    PERIOD = 4
    FLAGS = 5


class EventArgument(enum.IntEnum):
    """The arguments of subscribing to an event."""

    EVENT_ID = 1
    EVENT_NAME = 2


class Sent(NamedTuple):
    """What a send id was for: the object it made, the call as text, the
    datum for a data set's datum, and whether it cancelled the object."""

    source: Any
    call: str
    datum: Optional[Datum] = None
    cancel: bool = False


_STRING_TYPES = "a string type, STRING8 to STRING260"
_NUMBER_TYPES = "a number type, INT32, INT64, FLOAT32 or FLOAT64"


def _quoted(text: Optional[str]) -> str:
    return '"%s"' % text


def _datum_reason(
    code: EXCEPTION, index: int, datum: Datum, data_set: "DataSet[Any]"
) -> Optional[str]:
    name = _quoted(datum.name)
    if code == EXCEPTION.NAME_UNRECOGNIZED and index == DatumArgument.DATUM_NAME:
        return "the datum %s is not recognised" % name
    if code == EXCEPTION.NAME_UNRECOGNIZED and index == DatumArgument.UNIT:
        return "the unit %s of datum %s is not recognised" % (_quoted(datum.unit), name)
    if code == EXCEPTION.INVALID_DATA_TYPE and index == DatumArgument.DATUM_TYPE:
        text = "the type %s does not suit datum %s" % (datum.type.name, name)
        # Only types with a layout are ever sent, so the refused type is a
        # number or text, and the datum holds the other.
        kind = layout_of(int(datum.type)).kind
        if kind == NUMBER:
            return text + "; a text variable needs " + _STRING_TYPES
        if kind == TEXT:
            return text + "; a number needs " + _NUMBER_TYPES
        return text
    if code == EXCEPTION.INVALID_DATA_SIZE and index == DatumArgument.DATUM_TYPE:
        return "datum %s (%s) makes data set %d larger than a message can hold" % (
            name,
            datum.type.name,
            data_set.define_id,
        )
    return None


def _what(sent: Sent) -> str:
    """The refused call by meaning: ``datum "X" of data set 1``."""
    source = sent.source
    if isinstance(source, DataSet):
        if sent.datum is not None:
            return "datum %s of data set %d" % (_quoted(sent.datum.name), source.define_id)
        return "data set %d" % source.define_id
    if isinstance(source, Request):
        what = "the request %d for data set %d" % (source.request_id, source.data_set.define_id)
        return "cancelling " + what if sent.cancel else what
    if isinstance(source, Subscription):
        what = "the subscription to event %s" % _quoted(source.name)
        return "cancelling " + what if sent.cancel else what
    return sent.call


def _request_reason(code: EXCEPTION, index: int, request: "Request[Any]") -> Optional[str]:
    data_set = request.data_set
    if code == EXCEPTION.UNRECOGNIZED_ID and index == RequestArgument.DEFINE_ID:
        return "data set %d is not known to the simulator" % data_set.define_id
    if request.by_type:
        return None
    if code == EXCEPTION.UNRECOGNIZED_ID and index == RequestArgument.OBJECT_ID:
        return "object id %d is not recognised" % request.object_id
    if code == EXCEPTION.INVALID_ENUM and index == RequestArgument.PERIOD:
        return "the period %s is not accepted" % request.period.name
    if code == EXCEPTION.INVALID_ENUM and index == RequestArgument.FLAGS:
        return "the request's flags (changed=%s) are not accepted" % request.changed
    return None


def _subscription_reason(code: EXCEPTION, index: int, subscription: Subscription) -> Optional[str]:
    if code == EXCEPTION.NAME_UNRECOGNIZED and index == EventArgument.EVENT_NAME:
        return "the event name %s is not recognised" % _quoted(subscription.name)
    if code in (EXCEPTION.ALREADY_SUBSCRIBED, EXCEPTION.EVENT_ID_DUPLICATE) and (
        index == EventArgument.EVENT_ID
    ):
        return "event id %d is already in use for a subscription" % subscription.event_id
    return None


def reason(
    code: EXCEPTION, send_id: int, index: int, sent: Optional[Sent], earlier: Optional[str] = None
) -> str:
    """The refusal as a sentence. ``earlier`` is the reason of an earlier
    refusal that this one follows from (a request for a data set that was
    refused)."""
    if sent is None:
        return "the simulator refused a request it was sent (send id %d): %s, argument %d" % (
            send_id,
            code.name,
            index,
        )
    found: Optional[str] = None
    source = sent.source
    if isinstance(source, DataSet) and sent.datum is not None:
        found = _datum_reason(code, index, sent.datum, source)
    elif isinstance(source, Request) and not sent.cancel:
        if earlier is not None and index == RequestArgument.DEFINE_ID:
            return "the request %d for data set %d is refused (%s) as that data set was: %s" % (
                source.request_id,
                source.data_set.define_id,
                code.name,
                earlier,
            )
        found = _request_reason(code, index, source)
    elif isinstance(source, Subscription) and not sent.cancel:
        found = _subscription_reason(code, index, source)
    if found is not None:
        return "%s (%s)" % (found, code.name)
    if index == WHOLE_REQUEST:
        return "the simulator refused %s as a whole (%s)" % (_what(sent), code.name)
    return "the simulator refused %s: %s, argument %d" % (_what(sent), code.name, index)
