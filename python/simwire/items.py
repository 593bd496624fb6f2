"""What ``Client.receive`` hands out: immutable items, one class per kind."""

from typing import TYPE_CHECKING, Any, Generic, NamedTuple, Optional, Tuple, Union

from ._native import EXCEPTION, Message
from ._refusals import Sent, reason
from .datasets import R

if TYPE_CHECKING:  # pragma: no cover
    from .datasets import DataSet, Request, Subscription

Version = Tuple[int, int, int, int]


class Opened(NamedTuple):
    """The simulator answered the handshake."""

    application_name: str
    application_version: Version
    server_version: Version


if TYPE_CHECKING:  # pragma: no cover
    # To the type checker the item is generic in its record type, so that
    # ``Data[Record].values`` is a ``Record``; at run time it is the plain
    # named tuple below, which every supported Python can build.

    class Data(NamedTuple, Generic[R]):
        """The values of a data set for one object, answering ``request``."""

        request: "Request[R]"
        object_id: int
        entry: int
        count: int  # type: ignore[assignment]  # the field, not tuple.count
        values: R

else:

    class Data(NamedTuple):
        """The values of a data set for one object, answering ``request``."""

        request: "Request"
        object_id: int
        entry: int
        count: int
        values: Any  # the data set's record

        # ``Data[Record]`` in an annotation evaluated at run time.
        __class_getitem__ = classmethod(lambda cls, record: cls)


class Event(NamedTuple):
    """A subscribed event fired; ``data`` is the value that came with it."""

    subscription: "Subscription"
    name: str
    data: int


class _RefusedFields(NamedTuple):
    code: EXCEPTION
    send_id: int
    source: Optional[Union["DataSet[Any]", "Request[Any]", "Subscription"]]
    call: Optional[str]
    index: int  # type: ignore[assignment]  # the field, not tuple.index


class Refused(_RefusedFields):
    """The simulator refused a call: ``call`` names it (``subscribe('Bogus')``),
    ``source`` is the object it made (None when unknown), ``index`` the
    simulator's number of the argument at fault. ``reason`` says it in
    words, and so does ``str()``."""

    # The reason the client worked out when the refusal came (it knows the
    # datum and earlier refusals); a Refused made by hand has none.
    _reason: Optional[str] = None

    @property
    def reason(self) -> str:
        """The refusal as a sentence that names the argument at fault by its
        meaning and value (``the unit "furlongs" of datum "ALTITUDE" is not
        recognised (NAME_UNRECOGNIZED)``), with a hint where the cause is
        certain; a refusal that follows from an earlier one says so."""
        if self._reason is not None:
            return self._reason
        sent = None if self.call is None else Sent(self.source, self.call)
        return reason(self.code, self.send_id, self.index, sent)

    def __str__(self) -> str:
        return self.reason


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


Item = Union[Opened, Data[Any], Event, Refused, Quit, Raw, Reconnected]
