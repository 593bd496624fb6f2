"""Smoke test of an installed simwire (a wheel or an sdist build): the native
module loads, a stand-in simulator of the same installation starts in a
private pipe folder and registry file, and ``simwire._native.Sim`` opens a
connection to it, receives the open reply and closes. Prints one line and
exits 0 when all went well.

    python tests/packaging/smoke.py [EXPECTED_VERSION]
"""

import os
import shutil
import sys
import tempfile
import threading

WAIT = 10.0


def receive_open_reply(sim):
    """The first message, or None when none came within WAIT seconds."""
    timer = threading.Timer(WAIT, sim.interrupt_receive)
    timer.start()
    try:
        message = sim.receive()
    finally:
        timer.cancel()
    header = message.as_base()
    return None if header is None else message


def main(argv):
    folder = tempfile.mkdtemp(prefix="simwire-smoke-")
    try:
        if os.name != "nt":
            os.chmod(folder, 0o700)
            os.environ["SIMWIRE_PIPE_DIR"] = os.path.join(folder, "pipes")
            os.environ["SIMWIRE_REGISTRY"] = os.path.join(folder, "registry.ini")
        # Imported only now, so that they see the private places.
        import simwire
        import simwire._native
        from simwire.protocol_tables import OPEN_REPLY_SIZE, RecvId
        from simwire.standin import Simulator

        if len(argv) > 1 and simwire.__version__ != argv[1]:
            print("smoke: version %s, expected %s" % (simwire.__version__, argv[1]))
            return 1
        with Simulator(warn=None, application_name="smoke stand-in"):
            sim = simwire._native.Sim("smoke test")
            reply = receive_open_reply(sim)
            if reply is None:
                print("smoke: no open reply within %g s" % WAIT)
                return 1
            header = reply.as_base()
            if (header.dwID, header.dwSize) != (RecvId.OPEN, OPEN_REPLY_SIZE):
                print(
                    "smoke: the first message is dwID %d of %d bytes, not the open reply"
                    % (header.dwID, header.dwSize)
                )
                return 1
            name = reply.as_open().szApplicationName
            del sim  # closes the connection
        print(
            "smoke: simwire %s on CPython %s from %s: opened, got the reply of %r, closed"
            % (
                simwire.__version__,
                ".".join(map(str, sys.version_info[:3])),
                os.path.dirname(simwire.__file__),
                name,
            )
        )
        return 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
