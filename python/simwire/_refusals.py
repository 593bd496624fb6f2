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
from pathlib import Path
from typing import Any, Dict, NamedTuple, Optional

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


def _read_words(path: Path) -> Dict[str, str]:
    """The words of refusals, from the file the C++ API builds in too."""
    words: Dict[str, str] = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.startswith("#"):
            key, _, text = line.partition(": ")
            words[key] = text
    return words


_WORDS = _read_words(Path(__file__).with_name("refusal_words.txt"))


def _say(key: str, **values: Any) -> str:
    return _WORDS[key].format(**values)


def _quoted(text: Optional[str]) -> str:
    return '"%s"' % text


def _datum_reason(
    code: EXCEPTION, index: int, datum: Datum, data_set: "DataSet[Any]"
) -> Optional[str]:
    name = _quoted(datum.name)
    if code == EXCEPTION.NAME_UNRECOGNIZED and index == DatumArgument.DATUM_NAME:
        return _say("datum_name", datum=name)
    if code == EXCEPTION.NAME_UNRECOGNIZED and index == DatumArgument.UNIT:
        return _say("datum_unit", unit=_quoted(datum.unit), datum=name)
    if code == EXCEPTION.INVALID_DATA_TYPE and index == DatumArgument.DATUM_TYPE:
        # Only types with a layout are ever sent, so the refused type is a
        # number or text, and the datum holds the other.
        kind = layout_of(int(datum.type)).kind
        key = {NUMBER: "datum_type_of_number", TEXT: "datum_type_of_text"}.get(kind, "datum_type")
        return _say(key, type=datum.type.name, datum=name)
    if code == EXCEPTION.INVALID_DATA_SIZE and index == DatumArgument.DATUM_TYPE:
        return _say("datum_size", datum=name, type=datum.type.name, define_id=data_set.define_id)
    return None


def _what(sent: Sent) -> str:
    """The refused call by meaning: ``datum "X" of data set 1``."""
    source = sent.source
    if isinstance(source, DataSet):
        if sent.datum is not None:
            return _say("what_datum", datum=_quoted(sent.datum.name), define_id=source.define_id)
        return _say("what_data_set", define_id=source.define_id)
    if isinstance(source, Request):
        what = _say(
            "what_request", request_id=source.request_id, define_id=source.data_set.define_id
        )
        return _say("what_cancel", what=what) if sent.cancel else what
    if isinstance(source, Subscription):
        what = _say("what_subscription", event=_quoted(source.name))
        return _say("what_cancel", what=what) if sent.cancel else what
    return sent.call


def _request_reason(code: EXCEPTION, index: int, request: "Request[Any]") -> Optional[str]:
    data_set = request.data_set
    if code == EXCEPTION.UNRECOGNIZED_ID and index == RequestArgument.DEFINE_ID:
        return _say("request_data_set", define_id=data_set.define_id)
    if request.by_type:
        return None
    if code == EXCEPTION.UNRECOGNIZED_ID and index == RequestArgument.OBJECT_ID:
        return _say("request_object", object_id=request.object_id)
    if code == EXCEPTION.INVALID_ENUM and index == RequestArgument.PERIOD:
        return _say("request_period", period=request.period.name)
    if code == EXCEPTION.INVALID_ENUM and index == RequestArgument.FLAGS:
        return _say("request_flags", changed=request.changed)
    return None


def _subscription_reason(code: EXCEPTION, index: int, subscription: Subscription) -> Optional[str]:
    if code == EXCEPTION.NAME_UNRECOGNIZED and index == EventArgument.EVENT_NAME:
        return _say("event_name", event=_quoted(subscription.name))
    if code in (EXCEPTION.ALREADY_SUBSCRIBED, EXCEPTION.EVENT_ID_DUPLICATE) and (
        index == EventArgument.EVENT_ID
    ):
        return _say("event_id", event_id=subscription.event_id)
    return None


def reason(
    code: EXCEPTION, send_id: int, index: int, sent: Optional[Sent], earlier: Optional[str] = None
) -> str:
    """The refusal as a sentence. ``earlier`` is the reason of an earlier
    refusal that this one follows from (a request for a data set that was
    refused)."""
    if sent is None:
        return _say("unknown_send", send_id=send_id, code=code.name, index=index)
    found: Optional[str] = None
    source = sent.source
    if isinstance(source, DataSet) and sent.datum is not None:
        found = _datum_reason(code, index, sent.datum, source)
    elif isinstance(source, Request) and not sent.cancel:
        if earlier is not None and index == RequestArgument.DEFINE_ID:
            return _say(
                "request_after_data_set",
                request_id=source.request_id,
                define_id=source.data_set.define_id,
                code=code.name,
                earlier=earlier,
            )
        found = _request_reason(code, index, source)
    elif isinstance(source, Subscription) and not sent.cancel:
        found = _subscription_reason(code, index, source)
    if found is not None:
        return _say("known", found=found, code=code.name)
    if index == WHOLE_REQUEST:
        return _say("whole", what=_what(sent), code=code.name)
    return _say("argument", what=_what(sent), code=code.name, index=index)
