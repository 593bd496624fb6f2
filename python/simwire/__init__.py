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
  as a signed 32-bit number; its text leads with what happened, the code and
  its name follow, e.g. ``unspecified failure (0x80004005 E_FAIL)``; ``errno``
  is None. After a lost connection the requests that check their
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

import logging

from ._about import package_version
from ._native import (
    DATA_REQUEST_FLAG,
    DATATYPE,
    EXCEPTION,
    PERIOD,
    RECV_ID,
    Message,
    Msg,
    MsgEvent,
    MsgException,
    MsgOpen,
    MsgSimobjectData,
    Sim,
)

__version__ = package_version()

__all__ = [
    "__version__",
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
]

from . import aio, status
from ._error_root import Error
from .client import Attempt, Client, OpenReport, connect
from .datasets import DataSet, Datum, Request, Subscription
from .errors import (
    ClientClosed,
    ConnectionLost,
    ConnectTimeout,
    NoConfigurationSection,
    NoSimulator,
    StatusError,
)
from .items import Data, Event, Item, Opened, Quit, Raw, Reconnected, Refused

__all__ += [
    "connect",
    "Client",
    "DataSet",
    "Datum",
    "Request",
    "Subscription",
    "Opened",
    "Data",
    "Event",
    "Refused",
    "Quit",
    "Raw",
    "Reconnected",
    "Item",
    "Error",
    "StatusError",
    "NoSimulator",
    "ConnectTimeout",
    "NoConfigurationSection",
    "ConnectionLost",
    "ClientClosed",
    "OpenReport",
    "Attempt",
    "status",
    "aio",
]

# A library prints nothing unless the program configures logging: without a
# handler of its own, Python's last resort would print warnings to stderr.
logging.getLogger("simwire").addHandler(logging.NullHandler())
