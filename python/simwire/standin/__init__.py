"""A stand-in for the simulator, the peer of every SimWire connection.

Two ways to use it:

``Simulator`` (and ``python -m simwire.standin``) behaves like a simulator:
it listens where the client looks (the pipe, and TCP on loopback with its
ports published in the registry), answers the handshake, keeps each client's
data definitions, answers data requests frame by frame from a scenario, fires
subscribed events, refuses what it cannot honour with exception messages and
sends QUIT when it stops. ``Faults`` make it misbehave on purpose::

    from simwire.standin import Simulator

    with Simulator(scenario="flight.json", frame_rate=60):
        run_my_tool()

``StandIn`` is the bare test peer underneath: it answers the handshake,
records every request byte for byte and sends whatever messages a test hands
it, whole or cut at chosen points. ``messages`` builds the messages;
``locations`` knows the paths the client uses::

    from simwire.standin import StandIn, messages

    with StandIn() as standin:              # the pipe stand-in
        sim = simwire.Sim("tool")
        connection = standin.wait_for_connection()
        handshake, = connection.wait_for_packets(1)
        connection.send(messages.event_message(event_id=1, data=7))
"""

from . import locations, messages
from .faults import ACTIONS as FAULT_ACTIONS
from .faults import Faults
from .scenario import Scenario, ScenarioError
from .scenario import load as load_scenario
from .server import (
    DEFAULT_TIMEOUT,
    TRANSPORT_PIPE,
    TRANSPORT_TCP4,
    TRANSPORT_TCP6,
    AlreadyServing,
    Connection,
    StandIn,
)
from .simulator import Simulator

__all__ = [
    "Simulator",
    "Faults",
    "FAULT_ACTIONS",
    "Scenario",
    "ScenarioError",
    "load_scenario",
    "StandIn",
    "Connection",
    "AlreadyServing",
    "messages",
    "locations",
    "DEFAULT_TIMEOUT",
    "TRANSPORT_PIPE",
    "TRANSPORT_TCP4",
    "TRANSPORT_TCP6",
]
