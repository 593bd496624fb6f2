"""Helpers of the bridge's tests: a real Mosquitto broker per case, a
subscriber that records what arrives, certificates made with openssl, and
the bridge command as a child process."""

import getpass
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

# The longest any wait of these tests may take before the test gives up.
from support.waiting import free_port, wait_until

WAIT = 20.0

MOSQUITTO = shutil.which("mosquitto") or (
    "/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None
)


class Broker:
    """Mosquitto on 127.0.0.1 and a free port, with a configuration of the
    case's own; ``stop`` and ``start`` again keep the port."""

    def __init__(self, folder, lines=()):
        self.folder = str(folder)
        self.port = free_port()
        self.config = os.path.join(self.folder, "mosquitto.conf")
        self.log = os.path.join(self.folder, "mosquitto.log")
        with open(self.config, "w") as file:
            file.write("listener %d 127.0.0.1\n" % self.port)
            file.write("persistence false\n")
            # Mosquitto run as root drops to its own user unless told to stay.
            file.write("user %s\n" % getpass.getuser())
            for line in lines:
                file.write(line + "\n")
            if not any(line.startswith("allow_anonymous") for line in lines):
                file.write("allow_anonymous true\n")
        self.process = None

    @property
    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port

    def start(self):
        log = open(self.log, "a")
        try:
            self.process = subprocess.Popen(
                [MOSQUITTO, "-c", self.config], stdout=log, stderr=log, stdin=subprocess.DEVNULL
            )
        finally:
            log.close()
        deadline = time.monotonic() + WAIT
        while True:
            assert self.process.poll() is None, "mosquitto ended: %s" % self.log_text()
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                assert time.monotonic() < deadline, "mosquitto did not listen: %s" % self.log_text()
                time.sleep(0.05)

    def stop(self):
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(WAIT)
        self.process = None

    def log_text(self):
        try:
            with open(self.log) as file:
                return file.read()
        except OSError:
            return ""


class Subscriber:
    """A paho client that subscribes to ``topic`` and keeps every message:
    ``messages`` is a list of (topic, payload text, retained)."""

    def __init__(
        self, broker_port, topic, username=None, password=None, tls_ca=None, host="127.0.0.1"
    ):
        import paho.mqtt.client as mqtt

        self.messages = []
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, protocol=mqtt.MQTTv311)
        if username is not None:
            self.client.username_pw_set(username, password)
        if tls_ca is not None:
            self.client.tls_set(ca_certs=tls_ca)
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *args: self._ready.set()
        self.client.connect(host, broker_port, 30)
        self.client.subscribe(topic, qos=1)
        self.client.loop_start()
        assert self._ready.wait(WAIT), "the subscription was not confirmed"

    def _on_message(self, client, userdata, message):
        with self._lock:
            self.messages.append(
                (message.topic, message.payload.decode("utf-8", "replace"), bool(message.retain))
            )

    def on(self, topic):
        """Every message of one topic so far: (payload, retained) pairs."""
        with self._lock:
            return [(p, r) for t, p, r in self.messages if t == topic]

    def last(self, topic):
        got = self.on(topic)
        return got[-1][0] if got else None

    def wait_for(self, topic, payload=None, timeout=WAIT, after=0):
        """The first message of ``topic`` from index ``after`` on whose
        payload is ``payload`` (or for which it is true, when it is a
        function; any, when None): (payload, retained). Fails after ``timeout``."""

        def fits(text):
            if payload is None:
                return True
            return payload(text) if callable(payload) else text == payload

        def find():
            for text, retained in self.on(topic)[after:]:
                if fits(text):
                    return (text, retained)
            return None

        return wait_until(find, timeout, "a message on %s %s" % (topic, payload or ""))

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def make_certificates(folder):
    """A test authority, a server certificate it signed for the name
    localhost (not for the address 127.0.0.1), and a second authority that
    signed nothing: their paths."""
    folder = str(folder)

    def openssl(*arguments):
        subprocess.run(
            ["openssl"] + list(arguments),
            cwd=folder,
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            timeout=WAIT,
        )

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for name in ("ca", "other-ca"):
        openssl(
            "req",
            "-x509",
            *key,
            "-keyout",
            name + ".key",
            "-out",
            name + ".crt",
            "-days",
            "2",
            "-subj",
            "/CN=simwire test %s" % name,
        )
    openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "server.ext"), "w") as file:
        file.write("subjectAltName=DNS:localhost\n")
    signing = ["-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2"]
    openssl(
        "x509",
        "-req",
        "-in",
        "server.csr",
        *signing,
        "-out",
        "server.crt",
        "-extfile",
        "server.ext",
    )
    return {
        name: os.path.join(folder, name)
        for name in ("ca.crt", "other-ca.crt", "server.crt", "server.key")
    }


def spawn_bridge(*arguments, env=None):
    """``simwire bridge ARGUMENTS`` as a child process; the caller ends it."""
    return subprocess.Popen(
        [sys.executable, "-m", "simwire", "bridge"] + list(arguments),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        universal_newlines=True,
        encoding="utf-8",
        env=env,
    )


class Output:
    """A running child's stdout and stderr lines, read on threads as they come."""

    def __init__(self, process):
        self.process = process
        self._lines = {"out": [], "err": []}
        self._lock = threading.Lock()
        self._threads = [
            threading.Thread(target=self._read, args=(stream, name), daemon=True)
            for stream, name in ((process.stdout, "out"), (process.stderr, "err"))
        ]
        for thread in self._threads:
            thread.start()

    def _read(self, stream, name):
        for line in stream:
            with self._lock:
                self._lines[name].append(line.rstrip("\n"))

    def lines(self, name="err"):
        with self._lock:
            return list(self._lines[name])

    def wait_for(self, text, name="err", timeout=WAIT):
        """The first line of the stream holding ``text``."""

        def find():
            return next((line for line in self.lines(name) if text in line), None)

        return wait_until(
            find, timeout, "a line with %r on std%s (%r)" % (text, name, self.lines(name))
        )

    def finish(self, timeout=WAIT):
        """Waits for the child to end: its exit code (killed when it does not end)."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout)
            raise AssertionError("the bridge did not end; stderr: %r" % self.lines())
        for thread in self._threads:
            thread.join(timeout)
        return self.process.returncode


def finish(process, timeout=WAIT):
    """Waits for a child: (exit code, stdout, stderr); kills it when it does
    not end in time."""
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise AssertionError("the bridge did not end; stderr: %r" % err)
    return process.returncode, out, err


def environment(**changes):
    """This process's environment with ``changes`` (None removes a name)."""
    env = dict(os.environ)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env
