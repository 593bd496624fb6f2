"""Python client for the simulator's SimWire connection protocol.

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

A failing request raises ``OSError`` whose ``winerror`` is the HRESULT as a
signed 32-bit number. ``simwire.standin`` holds a stand-in simulator for tests.
"""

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

__all__ = [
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
