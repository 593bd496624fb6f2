"""Prints how fast queued data messages become values: the high-level
client's item loop (decoded in native code into the data set's named tuple)
against the wire-level loop (Sim.receive, the view and struct), over the same
stream from the test peer, in one run. The stream is queued in the client
before the clock starts. The figures are items a second; the ratio is the one
to read.

    python bench/client_items_bench.py [COUNT]
"""

import os
import struct
import subprocess
import sys
import tempfile
import time

import simwire
from simwire import DATATYPE, PERIOD, RECV_ID

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
VALUES = struct.Struct("<dddd")
FIELDS = [("LATITUDE", "degrees"), ("LONGITUDE", "degrees"), ("ALTITUDE", "feet"),
          ("HEADING", "degrees")]


# The test peer runs in a process of its own, so that its threads do not take
# the interpreter lock from the loop that is measured.
PEER = """
import sys
from simwire.standin import StandIn, messages
count = int(sys.argv[1])
one = messages.simobject_data(1, 0, 1, bytes.fromhex(sys.argv[2]))
with StandIn() as standin:
    print("ready", flush=True)
    for index in range(2):
        connection = standin.wait_for_connection(index, timeout=60)
        connection.wait_for_packets(5, timeout=60)
        connection.send(one * count)
        print("sent", flush=True)
        connection.wait_client_closed(timeout=60)
"""


def start_peer():
    peer = subprocess.Popen([sys.executable, "-c", PEER, str(COUNT),
                             VALUES.pack(1.0, 2.0, 3.0, 4.0).hex()],
                            stdout=subprocess.PIPE, universal_newlines=True)
    assert peer.stdout.readline().strip() == "ready"
    return peer


def queued(peer):
    """Waits until the peer has sent the stream and the client has it all
    queued, so that the loops measure taking and decoding, not the peer."""
    assert peer.stdout.readline().strip() == "sent"
    time.sleep(1.0)


def client_loop(peer):
    client = simwire.connect("bench client", timeout=5)
    data_set = client.data_set(*FIELDS)
    client.request(data_set, period=PERIOD.NEVER)  # request 1 of definition 1
    queued(peer)
    start = time.perf_counter()
    seen = 0
    total = 0.0
    while seen < COUNT:
        item = client.receive(timeout=10)
        if isinstance(item, simwire.Data):
            total += item.values.altitude
            seen += 1
    elapsed = time.perf_counter() - start
    client.close()
    return elapsed


def wire_loop(peer):
    sim = simwire.Sim("bench wire")
    for name, unit in FIELDS:
        sim.add_to_data_definition(1, name, unit, DATATYPE.FLOAT64)
    queued(peer)
    start = time.perf_counter()
    seen = 0
    total = 0.0
    while seen < COUNT:
        message = sim.receive()
        header = message.as_base()
        if header is not None and header.dwID == RECV_ID.SIMOBJECT_DATA:
            total += VALUES.unpack(message.as_simobject_data().get_bytes(VALUES.size))[2]
            seen += 1
    elapsed = time.perf_counter() - start
    del sim
    return elapsed


def main():
    folder = tempfile.mkdtemp(prefix="simwire-bench-")
    os.chmod(folder, 0o700)
    os.environ["SIMWIRE_PIPE_DIR"] = folder
    os.environ["SIMWIRE_REGISTRY"] = os.path.join(folder, "registry.ini")
    figures = {}
    peer = start_peer()
    for name, loop in (("wire-level loop", wire_loop), ("client item loop", client_loop)):
        figures[name] = loop(peer)
    peer.wait(60)
    for name, elapsed in figures.items():
        print("%-18s %9.0f data messages/s (%d in %.2f s)" % (name, COUNT / elapsed, COUNT,
                                                               elapsed))
    print("ratio client/wire: %.2f" % (figures["wire-level loop"] / figures["client item loop"]))


if __name__ == "__main__":
    main()
