"""What ``Client.receive`` hands out: immutable items, one class per kind."""

from typing import TYPE_CHECKING, Any, NamedTuple, Optional, Tuple, Union

from ._native import EXCEPTION, Message

if TYPE_CHECKING:  # pragma: no cover
    from .datasets import DataSet, Request, Subscription

Version = Tuple[int, int, int, int]


class Opened(NamedTuple):
    """The simulator answered the handshake."""

    application_name: str
    application_version: Version
    server_version: Version


class Data(NamedTuple):
    """The values of a data set for one object, answering ``request``."""

    request: "Request"
    object_id: int
    entry: int
    count: int  # type: ignore[assignment]  # the field, not tuple.count
    values: Any  # the data set's named tuple


class Event(NamedTuple):
    """A subscribed event fired; ``data`` is the value that came with it."""

    subscription: "Subscription"
    name: str
    data: int


class Refused(NamedTuple):
    """The simulator refused a call: ``call`` names it (``subscribe('Bogus')``),
    ``source`` is the object it made (None when unknown), ``index`` the
    simulator's number of the argument at fault."""

    code: EXCEPTION
    send_id: int
    source: Optional[Union["DataSet", "Request", "Subscription"]]
    call: Optional[str]
    index: int  # type: ignore[assignment]  # the field, not tuple.index


class Quit(NamedTuple):
    """The simulator quit."""


class Raw(NamedTuple):
    """A message that matches none of this client's requests or
    subscriptions, whole, as the wire-level API gives it."""

    message: Message


class Reconnected(NamedTuple):
    """The client reopened its connection after ``attempts`` tries and sent its
    data sets, requests and subscriptions again."""

    attempts: int


Item = Union[Opened, Data, Event, Refused, Quit, Raw, Reconnected]
