"""A thread waiting in receive while the interpreter shuts down: the
interpreter ends that thread when it asks for the lock back, and the process
must still exit normally instead of aborting."""

import subprocess
import sys
import textwrap

PROGRAM = textwrap.dedent(
    """
    import sys, threading, time
    from simwire import Sim
    from simwire.standin import StandIn

    peer = StandIn(pipe=True, tcp=False)
    peer.start()
    sim = Sim("shutdown")

    def waiter():
        while True:
            sim.receive()

    def poke():
        while True:
            sim.interrupt_receive()

    threading.Thread(target=waiter, daemon=True).start()
    time.sleep(0.1)
    threading.Thread(target=poke, daemon=True).start()
    time.sleep(0.02)
    sys.exit(0)
    """
)


def test_a_waiting_receive_does_not_abort_the_interpreter_at_exit(private_locations):
    for _ in range(8):
        done = subprocess.run([sys.executable, "-c", PROGRAM], stderr=subprocess.PIPE, timeout=60)
        stderr = done.stderr.decode(errors="replace")
        assert done.returncode == 0, stderr
        assert "terminate called" not in stderr
