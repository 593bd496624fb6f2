"""Prints how fast data messages become values: the high-level client's item
loop (decoded in native code into the data set's named tuple) against the
wire-level loop (Sim.receive, the view and struct), over the same stream from
the test peer, in one run. The figures are items a second; the ratio is the
one to read.

    python bench/client_items_bench.py [COUNT]
"""

import os
import struct
import sys
import tempfile
import threading
import time

import simwire
from simwire import DATATYPE, PERIOD, RECV_ID
from simwire.standin import StandIn, messages

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
VALUES = struct.Struct("<dddd")
FIELDS = [("LATITUDE", "degrees"), ("LONGITUDE", "degrees"), ("ALTITUDE", "feet"),
          ("HEADING", "degrees")]


def stream(request_id, define_id):
    one = messages.simobject_data(request_id, 0, define_id, VALUES.pack(1.0, 2.0, 3.0, 4.0))
    return one * COUNT


def feed(standin, data):
    connection = standin.wait_for_connection()
    connection.wait_for_packets(2)
    threading.Thread(target=connection.send, args=(data,), daemon=True).start()
    return connection


def client_loop(standin):
    client = simwire.connect("bench client", timeout=5)
    data_set = client.data_set(*FIELDS)
    request = client.request(data_set, period=PERIOD.NEVER)
    connection = feed(standin, stream(request.request_id, data_set.define_id))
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
    connection.wait_client_closed()
    return elapsed


def wire_loop(standin):
    sim = simwire.Sim("bench wire")
    for name, unit in FIELDS:
        sim.add_to_data_definition(1, name, unit, DATATYPE.FLOAT64)
    connection = feed(standin, stream(1, 1))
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
    for name, loop in (("wire-level loop", wire_loop), ("client item loop", client_loop)):
        with StandIn() as standin:
            figures[name] = loop(standin)
    for name, elapsed in figures.items():
        print("%-18s %9.0f data messages/s (%d in %.2f s)" % (name, COUNT / elapsed, COUNT,
                                                               elapsed))
    print("ratio client/wire: %.2f" % (figures["wire-level loop"] / figures["client item loop"]))


if __name__ == "__main__":
    main()
