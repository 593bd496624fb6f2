"""The MQTT bridge at a realistic load: 200 datums every simulation frame at
60 frames a second, from the stand-in (a process of its own) through
``simwire bridge --every-frame`` (another) to a real Mosquitto and a
subscriber here. It
prints the bridge's CPU per second of simulated time and the latency from the
stand-in's send to the subscriber's receive (median, 99th percentile), each
next to its reference measured at the same time from the same stand-in: a
plain client (a third process) that takes the same data set and does nothing
else with it. The bridge's CPU per message published is set next to the MQTT
library's own per message, measured here against the same broker right after;
a line says for how many samples the datums' values went out (a bridge that
is behind skips the values of samples a newer one already replaced).

A second run takes the bridge at its defaults (on change, at most 10 a
second per datum) with the demo's data set and the stand-in's built-in
scenario, next to a plain client of the same datums: the CPU of each.
Figures only: nothing here passes or fails.

    bridge_bench.py [--smoke]    --smoke: 20 datums for a few seconds
"""

import getpass
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

SMOKE = "--smoke" in sys.argv
DATUMS = 20 if SMOKE else 200
FRAME_RATE = 60.0
WARMUP = 0.5 if SMOKE else 3.0
SECONDS = 1.0 if SMOKE else 20.0
PREFIX = "bench"
WAIT = 60.0

# The stand-in's values: the wall clock when the frame's values are made
# (just before they are sent), the simulation time, and the rest moving.
SCENARIO = """
import math
import time


def _moving(number):
    return lambda t: math.sin(t + number)


SCENARIO = {
    "name": "Bridge load",
    "datums": dict(
        [("WALL CLOCK", {"function": lambda t: time.time()})]
        + [("LOAD %%d" %% n, {"function": _moving(n)}) for n in range(1, %d)]
    ),
}
"""


def datum_names() -> List[str]:
    """The data set: DATUMS datums, the first two the clocks."""
    return ["WALL CLOCK", "SIMULATION TIME"] + ["LOAD %d" % n for n in range(1, DATUMS - 1)]


def line(what: str, value: str, reference_name: str, reference: str, ratio: float) -> None:
    print("%-44s %22s | %-24s %18s | ratio %.3f" % (what, value, reference_name, reference, ratio))


def percentile(values: List[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def process_cpu(pid: int) -> float:
    """CPU seconds (user and system) that a process has used so far."""
    with open("/proc/%d/stat" % pid) as file:
        fields = file.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


def wait_for(condition: Any, what: str) -> None:
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit("bridge bench: %s did not happen within %.0f s" % (what, WAIT))
        time.sleep(0.05)


class Counted:
    """Counts every message under a prefix."""

    def __init__(self, port: int, prefix: str) -> None:
        import paho.mqtt.client as mqtt
        from paho.mqtt.enums import CallbackAPIVersion

        self._count = 0
        self._lock = threading.Lock()
        self.client = mqtt.Client(CallbackAPIVersion.VERSION2)
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port, 30)
        self.client.subscribe([(prefix + "/data/#", 0), (prefix + "/data", 0)])
        self.client.loop_start()

    def _on_message(self, client: Any, userdata: Any, message: Any) -> None:
        with self._lock:
            self._count += 1

    def count(self) -> int:
        with self._lock:
            return self._count

    def close(self) -> None:
        self.client.disconnect()
        self.client.loop_stop()


class Received:
    """The subscriber's side: when each clock value arrived."""

    def __init__(self, port: int) -> None:
        import paho.mqtt.client as mqtt
        from paho.mqtt.enums import CallbackAPIVersion

        self.wall: List[Tuple[float, float]] = []  # (received, sent)
        self.simulated: List[Tuple[float, float]] = []  # (received, simulation time)
        self.counted: List[Tuple[float, str]] = []  # (received, topic) of one datum and the JSON
        self._lock = threading.Lock()
        self.client = mqtt.Client(CallbackAPIVersion.VERSION2)
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port, 30)
        topics = ["wall_clock", "simulation_time", "load_1"]
        self.client.subscribe([(PREFIX + "/data/" + topic, 0) for topic in topics])
        self.client.subscribe(PREFIX + "/data", 0)
        self.client.loop_start()

    def _on_message(self, client: Any, userdata: Any, message: Any) -> None:
        now = time.time()
        if message.topic in (PREFIX + "/data", PREFIX + "/data/load_1"):
            with self._lock:
                self.counted.append((time.monotonic(), message.topic))
            return
        value = float(message.payload)
        with self._lock:
            if message.topic.endswith("/wall_clock"):
                self.wall.append((now, value))
            else:
                self.simulated.append((time.monotonic(), value))

    def simulation_time_at(self, moment: float) -> float:
        """The simulation time last received before ``moment`` (monotonic)."""
        with self._lock:
            earlier = [value for when, value in self.simulated if when <= moment]
        return earlier[-1] if earlier else 0.0

    def published(self, start: float, end: float) -> Tuple[int, int]:
        """Between two monotonic times: how many samples had their datums'
        values published, and how many messages that made (JSON included)."""
        with self._lock:
            inside = [topic for when, topic in self.counted if start <= when <= end]
        values = sum(1 for topic in inside if topic.endswith("/load_1"))
        return values, values * DATUMS + (len(inside) - values)

    def latencies(self, start: float, end: float) -> List[float]:
        with self._lock:
            return [now - sent for now, sent in self.wall if start <= now <= end]

    def close(self) -> None:
        self.client.disconnect()
        self.client.loop_stop()


def library_alone(port: int, count: int) -> float:
    """CPU seconds per message of the MQTT library alone (both of its
    threads): ``count`` retained publishes of values like the bridge's."""
    import paho.mqtt.client as mqtt
    from paho.mqtt.enums import CallbackAPIVersion

    client = mqtt.Client(CallbackAPIVersion.VERSION2)
    client.connect("127.0.0.1", port, 30)
    client.loop_start()
    topics = ["alone/data/load_%d" % n for n in range(DATUMS)]
    started = time.process_time()
    for number in range(count):
        client.publish(topics[number % DATUMS], repr(number * 0.001).encode(), 0, True)
    # The last message written: the network thread has done its part too.
    client.publish("alone/end", b"", 1).wait_for_publish(WAIT)
    used = time.process_time() - started
    client.disconnect()
    client.loop_stop()
    return used / count


def library_in_caller(port: int, count: int) -> float:
    """The alternative the bridge did not take: the same publishes with the
    library driven from the publishing thread (no network thread of its
    own; each publish written at once, acknowledgements read between)."""
    import paho.mqtt.client as mqtt
    from paho.mqtt.enums import CallbackAPIVersion

    client = mqtt.Client(CallbackAPIVersion.VERSION2)
    client.connect("127.0.0.1", port, 30)
    client.loop(0.5)
    topics = ["alone/data/load_%d" % n for n in range(DATUMS)]
    started = time.process_time()
    for number in range(count):
        client.publish(topics[number % DATUMS], repr(number * 0.001).encode(), 0, True)
        if number % DATUMS == DATUMS - 1:
            client.loop(0)
    last = client.publish("alone/end", b"", 1)
    deadline = time.monotonic() + WAIT
    while not last.is_published() and time.monotonic() < deadline:
        client.loop(0.1)
    used = time.process_time() - started
    client.disconnect()
    return used / count


def demo_datums() -> List[Tuple[str, Optional[str], Any]]:
    """The demo's data set, as the bridge takes it when given none."""
    from simwire.cli.defaults import DEFAULT_DATUMS

    return [(d.name, d.unit or None, d.datatype) for d in DEFAULT_DATUMS]


def reference_defaults(seconds: float) -> None:
    """The second run's reference: a plain client of the demo's data set.
    Prints its CPU over ``seconds`` after the warm-up as JSON."""
    import simwire

    with simwire.connect("bench reference", timeout=10) as client:
        request = client.request(client.data_set(*demo_datums()), period=simwire.PERIOD.SIM_FRAME)
        started = time.monotonic()
        cpu: Optional[float] = None
        samples = 0
        while time.monotonic() - started < WARMUP + seconds:
            item = client.receive(timeout=0.5)
            if not isinstance(item, simwire.Data) or item.request is not request:
                continue
            if cpu is None and time.monotonic() - started >= WARMUP:
                cpu = time.process_time()
            if cpu is not None:
                samples += 1
        used = time.process_time() - cpu if cpu is not None else 0.0
    print(json.dumps({"cpu": used, "samples": samples}))


def reference_client(seconds: float) -> None:
    """The reference: a plain client of the same data set, in its own process.
    Prints its CPU per simulated second and its latencies as JSON."""
    import simwire

    with simwire.connect("bench reference", timeout=10) as client:
        names = datum_names()
        request = client.request(
            client.data_set(*[(name, None) for name in names]), period=simwire.PERIOD.SIM_FRAME
        )
        started = time.monotonic()
        window: Optional[Tuple[float, float]] = None  # (CPU, simulation time) at its start
        latencies: List[float] = []
        last_time = 0.0
        while time.monotonic() - started < WARMUP + seconds:
            item = client.receive(timeout=0.5)
            if not isinstance(item, simwire.Data) or item.request is not request:
                continue
            now = time.time()
            last_time = item.values[1]
            if window is None and time.monotonic() - started >= WARMUP:
                window = (time.process_time(), last_time)
            if window is not None:
                latencies.append(now - item.values[0])
        cpu = time.process_time() - window[0] if window else 0.0
        simulated = last_time - window[1] if window else 0.0
    print(json.dumps({"cpu": cpu, "simulated": simulated, "latencies": latencies}))


def main() -> None:
    print("== MQTT bridge (CPython %d.%d)" % sys.version_info[:2])
    mosquitto = shutil.which("mosquitto") or (
        "/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None
    )
    try:
        import paho.mqtt.client  # noqa: F401
    except ImportError:
        mosquitto = None
    if mosquitto is None:
        print("bridge bench: SKIPPED (needs mosquitto and pip install 'simwire[bridge]')")
        return
    with tempfile.TemporaryDirectory() as folder:
        run(folder, mosquitto)


def run(folder: str, mosquitto: str) -> None:
    pipes = os.path.join(folder, "pipes")
    os.mkdir(pipes, 0o700)
    env = dict(os.environ)
    env["SIMWIRE_PIPE_DIR"] = pipes
    env["SIMWIRE_REGISTRY"] = os.path.join(folder, "registry.ini")
    scenario = os.path.join(folder, "load.py")
    with open(scenario, "w") as file:
        file.write(SCENARIO % (DATUMS - 1))
    port = free_port()
    config = os.path.join(folder, "mosquitto.conf")
    with open(config, "w") as file:
        file.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
        file.write("user %s\n" % getpass.getuser())
        # Else the broker's own Nagle delays, not the bridge, set the latency.
        file.write("set_tcp_nodelay true\n")
    quiet = subprocess.DEVNULL
    children: List[subprocess.Popen[Any]] = []
    received: Optional[Received] = None
    try:
        children.append(subprocess.Popen([mosquitto, "-c", config], stdout=quiet, stderr=quiet))
        standin = [sys.executable, "-m", "simwire.standin", "--scenario", scenario]
        standin += ["--frame-rate", str(FRAME_RATE), "--no-commands", "--no-tcp4", "--no-tcp6"]
        children.append(subprocess.Popen(standin, env=env, stdout=quiet, stdin=quiet))
        wait_for(lambda: _listening(port), "the broker's start")
        wait_for(lambda: os.path.exists(os.path.join(pipes, "Simulator")), "the stand-in's start")
        received = Received(port)
        bridge = [sys.executable, "-m", "simwire", "bridge", "mqtt://127.0.0.1:%d" % port]
        bridge += ["--prefix", PREFIX, "--seconds", str(WARMUP + SECONDS + 5), "--every-frame"]
        bridge += datum_names()
        bridge_process = subprocess.Popen(bridge, env=env, stdout=quiet, stderr=quiet, stdin=quiet)
        children.append(bridge_process)
        reference = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--reference", str(SECONDS)]
            + (["--smoke"] if SMOKE else []),
            env=env,
            stdout=subprocess.PIPE,
            stdin=quiet,
        )
        children.append(reference)
        wait_for(lambda: received is not None and received.wall, "the first value")
        time.sleep(WARMUP)
        start, start_time = time.time(), time.monotonic()
        start_cpu = process_cpu(bridge_process.pid)
        time.sleep(SECONDS)
        end, end_time = time.time(), time.monotonic()
        bridge_cpu = process_cpu(bridge_process.pid) - start_cpu
        simulated = received.simulation_time_at(end_time) - received.simulation_time_at(start_time)
        latencies = received.latencies(start, end)
        samples, messages = received.published(start_time, end_time)
        out, _ = reference.communicate(timeout=WAIT)
        figures: Dict[str, Any] = json.loads(out)
        received.close()
        received = None
        count = int(DATUMS * FRAME_RATE * (1 if SMOKE else 2))
        # The best of three turns each, the two taking turns: a loaded
        # machine slows some turns several times over.
        turns = [(library_alone(port, count), library_in_caller(port, count)) for _ in range(3)]
        figures["alone"] = min(turn[0] for turn in turns)
        figures["in caller"] = min(turn[1] for turn in turns)
        children[1].terminate()
        children[1].wait(WAIT)
        # The second run's stand-in in a folder of its own: the first one's
        # pipe may outlive it.
        second = dict(env)
        second["SIMWIRE_PIPE_DIR"] = os.path.join(folder, "pipes-defaults")
        second["SIMWIRE_REGISTRY"] = os.path.join(folder, "registry-defaults.ini")
        os.mkdir(second["SIMWIRE_PIPE_DIR"], 0o700)
        defaults = at_defaults(second, port, second["SIMWIRE_PIPE_DIR"])
    finally:
        if received is not None:
            received.close()
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
            try:
                child.wait(WAIT)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
    report(bridge_cpu, simulated, latencies, figures, samples, messages)
    report_defaults(*defaults)


def at_defaults(env: Dict[str, str], port: int, pipes: str) -> Tuple[float, float, int, int]:
    """The second run: the built-in scenario at 60 Hz, the bridge at its
    defaults with the demo's data set, and a plain client of the same datums.
    (bridge CPU, reference CPU, messages, reference samples) over SECONDS."""
    quiet = subprocess.DEVNULL
    children: List[subprocess.Popen[Any]] = []
    counter = Counted(port, "defaults")
    try:
        standin = [sys.executable, "-m", "simwire.standin", "--frame-rate", str(FRAME_RATE)]
        standin += ["--no-commands", "--no-tcp4", "--no-tcp6"]
        children.append(subprocess.Popen(standin, env=env, stdout=quiet, stdin=quiet))
        wait_for(lambda: os.path.exists(os.path.join(pipes, "Simulator")), "the stand-in's start")
        bridge = [sys.executable, "-m", "simwire", "bridge", "mqtt://127.0.0.1:%d" % port]
        bridge += ["--prefix", "defaults", "--seconds", str(WARMUP + SECONDS + 5)]
        process = subprocess.Popen(bridge, env=env, stdout=quiet, stderr=quiet, stdin=quiet)
        children.append(process)
        reference = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--reference-defaults", str(SECONDS)]
            + (["--smoke"] if SMOKE else []),
            env=env,
            stdout=subprocess.PIPE,
            stdin=quiet,
        )
        children.append(reference)
        wait_for(lambda: counter.count() > 0, "the first value at the defaults")
        time.sleep(WARMUP)
        start_cpu, start_count = process_cpu(process.pid), counter.count()
        time.sleep(SECONDS)
        bridge_cpu = process_cpu(process.pid) - start_cpu
        messages = counter.count() - start_count
        out, _ = reference.communicate(timeout=WAIT)
        theirs = json.loads(out)
    finally:
        counter.close()
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
            try:
                child.wait(WAIT)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
    return bridge_cpu, theirs["cpu"], messages, theirs["samples"]


def report_defaults(bridge_cpu: float, reference_cpu: float, messages: int, samples: int) -> None:
    print(
        "bridge at its defaults, the demo's %d datums, built-in scenario at %.0f/s: "
        "%d messages in %.1f s (%d samples)"
        % (len(demo_datums()), FRAME_RATE, messages, SECONDS, samples)
    )
    line(
        "  CPU per second",
        "%.4f s" % (bridge_cpu / SECONDS),
        "plain client",
        "%.4f s" % (reference_cpu / SECONDS),
        bridge_cpu / reference_cpu if reference_cpu > 0 else float("inf"),
    )


def _listening(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def report(
    bridge_cpu: float,
    simulated: float,
    latencies: List[float],
    figures: Any,
    samples: int,
    messages: int,
) -> None:
    what = "bridge %d datums x %.0f/s" % (DATUMS, FRAME_RATE)
    if simulated <= 0 or figures["simulated"] <= 0 or not latencies or not figures["latencies"]:
        print("%s: no figures (the stand-in sent nothing in the window)" % what)
        return
    per_second = bridge_cpu / simulated
    reference = figures["cpu"] / figures["simulated"]
    print(
        "%s: %.1f simulated s in %.1f s (broker with set_tcp_nodelay true)"
        % (what, simulated, SECONDS)
    )
    line(
        "  CPU per simulated second",
        "%.3f s" % per_second,
        "plain client",
        "%.3f s" % reference,
        per_second / reference if reference else float("inf"),
    )
    print(
        "  the values of %d of %.0f samples published (the rest superseded while behind)"
        % (samples, simulated * FRAME_RATE)
    )
    per_message = bridge_cpu / max(messages, 1)
    line(
        "  CPU per message published",
        "%.1f us" % (per_message * 1e6),
        "the MQTT library alone",
        "%.1f us" % (figures["alone"] * 1e6),
        per_message / figures["alone"],
    )
    line(
        "  the library driven from the caller",
        "%.1f us" % (figures["in caller"] * 1e6),
        "with its network thread",
        "%.1f us" % (figures["alone"] * 1e6),
        figures["in caller"] / figures["alone"],
    )
    theirs = figures["latencies"]
    for name, fraction in (("median", 0.5), ("p99", 0.99)):
        mine = statistics.median(latencies) if fraction == 0.5 else percentile(latencies, fraction)
        base = statistics.median(theirs) if fraction == 0.5 else percentile(theirs, fraction)
        line(
            "  latency, stand-in to subscriber, %s" % name,
            "%.2f ms" % (mine * 1e3),
            "stand-in to plain client",
            "%.2f ms" % (base * 1e3),
            mine / base if base > 0 else float("inf"),
        )


if __name__ == "__main__":
    if "--reference-defaults" in sys.argv:
        reference_defaults(float(sys.argv[sys.argv.index("--reference-defaults") + 1]))
    elif "--reference" in sys.argv:
        reference_client(float(sys.argv[sys.argv.index("--reference") + 1]))
    else:
        main()
