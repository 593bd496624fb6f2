"""Python client for the simulator's SimWire connection protocol.

The client most programs want is ``connect``::

    with simwire.connect("my tool") as client:
        position = client.data_set(altitude=("ALTITUDE", "feet"))
        client.request(position)
        for item in client:
            if isinstance(item, simwire.Data):
                print(item.values.altitude)

It assigns the ids, decodes data sets into named tuples and hands out typed
items (``Opened``, ``Data``, ``Event``, ``Refused``, ``Quit``, ``Raw``,
``Reconnected``); ``simwire.aio`` is the same for asyncio. The wire-level API
follows.

``Sim(name)`` opens one connection to the running simulator (its pipe, or TCP
on the ports that it publishes) and sends the handshake. Requests are methods
of ``Sim``; the simulator's messages come back one at a time from the
blocking ``Sim.receive()``, which another thread can end with
``Sim.interrupt_receive()``. A ``Message`` is read through typed, read-only
views: ``as_base()`` for the header, then the view that its ``dwID`` names::

    sim = simwire.Sim("my tool")
    sim.subscribe_to_system_event(1, "Pause")
    message = sim.receive()
    header = message.as_base()
    if header is not None and header.dwID == simwire.RECV_ID.OPEN:
        print(message.as_open().szApplicationName)

Errors and bad input:

- A failing request raises ``StatusError`` (an ``OSError``, and like every
  exception of simwire a ``simwire.Error``) whose ``winerror`` is the HRESULT
  as a signed 32-bit number; its text leads with what happened and what to
  do, the code and its name follow, e.g. ``out of memory: free memory in the
  process and send the request again (it was not sent) (0x8007000E
  E_OUTOFMEMORY)``; ``errno`` is None. After a lost connection the requests that check their
  result raise the status the client recorded (0xC000013E for a closed socket,
  0xC000014B for a closed pipe, 0xC000020D for a reset).
- A view reads only inside the received bytes: a field that lies beyond the
  message (a view of the wrong kind on a shorter message) raises
  ``ValueError("MsgOpen.dwServerBuildMinor lies beyond the 24-byte message")``,
  and ``get_bytes(count)`` asking for more than the value bytes raises
  ``ValueError`` too. ``szApplicationName`` is readable only when its whole
  256-byte field lies within the message.
- Integer ids, sizes and flags take what ``operator.index`` takes (int, bool,
  enumeration members) within 0 to 2**32 - 1; floats, ``Decimal``,
  ``Fraction`` and strings raise ``TypeError``. ``DATATYPE`` and ``PERIOD``
  arguments take only their own members. Strings are str (sent as UTF-8) or
  bytes (sent unchanged); the methods take None for an empty field, the
  ``Sim`` name does not; a string with a NUL inside raises ``ValueError``.
- When no memory is left for the copy of a message, ``receive`` raises
  ``MemoryError`` and that message is lost.

``simwire.standin`` holds a stand-in simulator for tests. ``__version__`` is
the installed package's version.
"""

import importlib
import logging
from typing import TYPE_CHECKING, Any, Dict, List

from ._about import package_version

__version__ = package_version()

# The public names and the module of each. They are imported on first use
# rather than here: the client's names need the compiled extension modules,
# and the stand-in (``python -m simwire.standin``) and the protocol tables run
# from a source tree that has none, with no compiler at hand.
_HOMES: Dict[str, str] = {
    **dict.fromkeys(
        [
            "Sim",
            "Message",
            "Msg",
            "MsgOpen",
            "MsgException",
            "MsgEvent",
            "MsgSimobjectData",
            "EXCEPTION",
            "RECV_ID",
            "PERIOD",
            "DATATYPE",
            "DATA_REQUEST_FLAG",
        ],
        "._native",
    ),
    **dict.fromkeys(["connect", "Client", "OpenReport", "Attempt"], ".client"),
    **dict.fromkeys(["DataSet", "Datum", "Request", "Subscription"], ".datasets"),
    **dict.fromkeys(
        ["Opened", "Data", "Event", "Refused", "Quit", "Raw", "Reconnected", "Item"], ".items"
    ),
    "Error": "._error_root",
    **dict.fromkeys(
        [
            "StatusError",
            "NoSimulator",
            "ConnectTimeout",
            "NoConfigurationSection",
            "ConnectionLost",
            "ClientClosed",
        ],
        ".errors",
    ),
}
# Submodules that are public names of the package themselves.
_SUBMODULES = ("status", "aio")

__all__ = ["__version__", *_HOMES, *_SUBMODULES]

if TYPE_CHECKING:  # pragma: no cover
    from . import aio as aio
    from . import status as status
    from ._error_root import (
        Error as Error,
    )
    from ._native import DATA_REQUEST_FLAG as DATA_REQUEST_FLAG
    from ._native import DATATYPE as DATATYPE
    from ._native import EXCEPTION as EXCEPTION
    from ._native import PERIOD as PERIOD
    from ._native import RECV_ID as RECV_ID
    from ._native import Message as Message
    from ._native import Msg as Msg
    from ._native import MsgEvent as MsgEvent
    from ._native import MsgException as MsgException
    from ._native import MsgOpen as MsgOpen
    from ._native import MsgSimobjectData as MsgSimobjectData
    from ._native import Sim as Sim
    from .client import Attempt as Attempt
    from .client import Client as Client
    from .client import OpenReport as OpenReport
    from .client import connect as connect
    from .datasets import DataSet as DataSet
    from .datasets import Datum as Datum
    from .datasets import Request as Request
    from .datasets import Subscription as Subscription
    from .errors import ClientClosed as ClientClosed
    from .errors import ConnectionLost as ConnectionLost
    from .errors import ConnectTimeout as ConnectTimeout
    from .errors import NoConfigurationSection as NoConfigurationSection
    from .errors import NoSimulator as NoSimulator
    from .errors import StatusError as StatusError
    from .items import Data as Data
    from .items import Event as Event
    from .items import Item as Item
    from .items import Opened as Opened
    from .items import Quit as Quit
    from .items import Raw as Raw
    from .items import Reconnected as Reconnected
    from .items import Refused as Refused
else:

    def __getattr__(name: str) -> Any:
        if name in _SUBMODULES:
            value: Any = importlib.import_module("." + name, __name__)
        elif name in _HOMES:
            value = getattr(importlib.import_module(_HOMES[name], __name__), name)
        else:
            raise AttributeError("module %r has no attribute %r" % (__name__, name))
        # Once taken, a name is a plain attribute: later reads cost nothing.
        globals()[name] = value
        return value

    def __dir__() -> List[str]:
        return sorted(set(globals()) | set(__all__))


# A library prints nothing unless the program configures logging: without a
# handler of its own, Python's last resort would print warnings to stderr.
logging.getLogger("simwire").addHandler(logging.NullHandler())
