"""A stand-in for the simulator, the peer of every SimWire connection.

It listens where the client looks for the simulator (the pipe stand-in, a
Unix socket under the client's PIPE_DIR, and TCP on loopback with its ports
published in the registry file), answers the handshake with an open reply,
records every request byte for byte and sends whatever messages a test or a
script hands it, whole or cut at chosen points. ``messages`` builds the
messages; ``locations`` knows the paths the client uses::

    from simwire.standin import StandIn, messages

    with StandIn() as standin:              # the pipe stand-in
        sim = simwire.Sim("tool")
        connection = standin.wait_for_connection()
        handshake, = connection.wait_for_packets(1)
        connection.send(messages.event_message(event_id=1, data=7))
"""

from . import locations, messages
from .peer import (
    DEFAULT_TIMEOUT,
    TRANSPORT_PIPE,
    TRANSPORT_TCP4,
    TRANSPORT_TCP6,
    Connection,
    StandIn,
)

__all__ = [
    "StandIn",
    "Connection",
    "messages",
    "locations",
    "DEFAULT_TIMEOUT",
    "TRANSPORT_PIPE",
    "TRANSPORT_TCP4",
    "TRANSPORT_TCP6",
]
