"""``simwire bridge`` refuses a bad command line with one line and exit code
2, and a broker it cannot use with exit code 1, before anything hangs;
without the MQTT library it says how to install it."""

import logging
import socket
import subprocess
import sys
import threading

import pytest

from support.waiting import free_port

SECRET = "s3cr3t-Pa55"
WAIT = 30.0


WITHOUT_PAHO = "sys.modules['paho'] = None  # as if the extra were not installed"


@pytest.fixture
def loggers_restored():
    """A run in this process sets the package's loggers up for its lines on
    stderr; the other tests get them back as they were."""
    saved = []
    for name in ("simwire", "simwire.bridge"):
        logger = logging.getLogger(name)
        saved.append((logger, list(logger.handlers), logger.propagate, logger.level))
    yield
    for logger, handlers, propagate, level in saved:
        logger.handlers[:] = handlers
        logger.propagate = propagate
        logger.setLevel(level)


def bridge_here(arguments, capsys):
    """Runs the command in this process, for command lines refused before
    anything connects: (exit code, stdout, stderr)."""
    from simwire.cli import main

    try:
        code = main(["bridge"] + list(arguments))
    except SystemExit as ended:  # the argument parser's own errors
        code = ended.code
    out, err = capsys.readouterr()
    return code, out, err


def test_without_the_mqtt_library_it_says_how_to_install_it(monkeypatch, capsys):
    for name in ("paho", "paho.mqtt", "paho.mqtt.client"):
        monkeypatch.setitem(sys.modules, name, None)
    code, out, err = bridge_here(["mqtt://127.0.0.1"], capsys)
    assert code == 2
    assert "pip install 'simwire[bridge]'" in err
    assert err.count("\n") == 1 and "Traceback" not in err


def test_the_package_and_the_command_load_without_the_mqtt_library():
    code = WITHOUT_PAHO + "\nimport simwire, simwire.bridge, simwire.cli\nprint('ok')"
    done = subprocess.run(
        [sys.executable, "-c", "import sys\n" + code],
        capture_output=True,
        text=True,
        timeout=WAIT,
    )
    assert done.returncode == 0 and done.stdout == "ok\n", done.stderr


USAGE = [
    (["http://127.0.0.1"], "is not a broker URL"),
    (["mqtt://127.0.0.1:70000"], "port must be a number from 1 to 65535"),
    (["mqtt://panel:%s@127.0.0.1" % SECRET], "SIMWIRE_MQTT_PASSWORD"),
    (["mqtt://127.0.0.1", "--every-frame", "--deadband", "2"], "does not go with --every-frame"),
    (["mqtt://127.0.0.1", "--every-frame", "--heartbeat", "5"], "does not go with --every-frame"),
    (["mqtt://127.0.0.1", "--every-frame", "ALTITUDE,feet,,1,5"], "does not go with --every"),
    (["mqtt://127.0.0.1", "ALTITUDE,feet,,x"], "the precision of 'ALTITUDE,feet,,x'"),
    (["mqtt://127.0.0.1", "ALTITUDE,feet,,18"], "from 0 to 17"),
    (["mqtt://127.0.0.1", "ALTITUDE,feet,,1,-1"], "the deadband of"),
    (["mqtt://127.0.0.1", "ALTITUDE,feet,,1,2,3"], "is not a datum"),
    (["mqtt://127.0.0.1", "--discovery=a/+/b"], "which no published topic may hold"),
    (["mqtt://127.0.0.1", "--discovery", "ALTITUDE,feet"], "put --discovery after the datums"),
    (["mqtt://127.0.0.1", "--changed", "--deadband", "-1"], "--deadband takes a number from 0"),
    (["mqtt://127.0.0.1", "--rate", "0"], "--rate takes a number of publishes per second from"),
    (["mqtt://127.0.0.1", "--qos", "2"], "--qos takes a QoS from 0 to 1, not '2'"),
    (["mqtt://127.0.0.1", "--ca-file", "/nonexistent/ca.pem"], "cannot be read"),
    (["mqtt://127.0.0.1", "--ca-file", sys.executable], "need TLS"),
    (["mqtt://127.0.0.1", "ALTITUDE,feet,FLOAT99"], "unknown type"),
    (["mqtt://127.0.0.1", "--event", "Sim/Start"], "cannot be one topic level"),
    (["mqtt://127.0.0.1", "--prefix", "sims/+/one"], "which no published topic may hold"),
    (["mqtt://127.0.0.1", "--password-file", "/nonexistent/pw"], "cannot read the password file"),
    (["mqtt://127.0.0.1", "--object-id", "-1"], "--object-id takes an object id from 0"),
]


@pytest.mark.paho
@pytest.mark.parametrize("arguments, message", USAGE)
def test_bad_command_lines(arguments, message, capsys, monkeypatch):
    monkeypatch.delenv("SIMWIRE_MQTT_PASSWORD", raising=False)
    code, out, err = bridge_here(arguments, capsys)
    assert code == 2, err
    assert message in err
    assert len(err.splitlines()) == 1 and "Traceback" not in err
    assert SECRET not in err + out


#: Every number option of the bridge, with values out of its range: one line
#: naming the option and its range, exit code 2.
NUMBER_OPTIONS = [
    ("--rate", "0.01 to 10000", ()),
    ("--heartbeat", "1 to 86400", ()),
    ("--deadband", "0 to 1e+300", ("0", "99999999")),
    ("--precision", "0 to 17", ("0",)),
    ("--keepalive", "5 to 65535", ()),
]
VALUES = ["0", "-1", "nan", "inf", "1e999", "99999999", "9" * 5000, "x", "", "0x10"]


@pytest.mark.paho
@pytest.mark.parametrize("option, limits, within", NUMBER_OPTIONS)
def test_number_options_out_of_range(option, limits, within, capsys, monkeypatch):
    monkeypatch.delenv("SIMWIRE_MQTT_PASSWORD", raising=False)
    for value in [v for v in VALUES if v not in within]:
        code, out, err = bridge_here(["mqtt://127.0.0.1", option, value], capsys)
        assert code == 2, (option, value, err)
        assert "%s takes" % option in err and limits in err, (option, value, err)
        assert "Traceback" not in err and len(err) < 1000, (option, err[:200])


@pytest.mark.paho
def test_a_broker_that_cannot_be_reached_fails_with_exit_code_1(loggers_restored, capsys):
    code, out, err = bridge_here(["mqtt://127.0.0.1:%d" % free_port(), "ALTITUDE,feet"], capsys)
    assert code == 1, err
    assert "nothing accepts connections at 127.0.0.1:" in err and "Traceback" not in err


@pytest.mark.paho
@pytest.mark.parametrize(
    "answer, message",
    [
        (None, "did not answer within 1 s"),
        # A length far past what comes: waited for, within the time-out.
        (b"\x20\xff\xff\xff\x7fjunk", "did not answer within 1 s"),
        (b"\x00\x00junk", "closed the connection without answering"),  # a reserved packet type
        (b"\x20\x02\x00\x09", "refused the connection"),  # a CONNACK with an unknown code
    ],
)
def test_a_peer_that_is_no_broker_fails_in_time(answer, message, loggers_restored, capsys):
    """A peer that takes the connection and says nothing, or nonsense."""
    with socket.socket() as peer:
        peer.bind(("127.0.0.1", 0))
        peer.listen(1)
        peer.settimeout(WAIT)

        def serve():
            try:
                connection, _ = peer.accept()
            except OSError:
                return
            with connection:
                connection.recv(1024)  # the CONNECT
                if answer is not None:
                    connection.sendall(answer)
                connection.settimeout(5)
                try:
                    connection.recv(1024)  # until the bridge gives up
                except OSError:
                    pass

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        address = "mqtt://127.0.0.1:%d" % peer.getsockname()[1]
        code, out, err = bridge_here([address, "ALTITUDE,feet", "--timeout", "1"], capsys)
        server.join(WAIT)
    assert code == 1, err
    assert message in err and "Traceback" not in err


@pytest.mark.paho
def test_a_password_over_the_network_without_tls_is_warned_about(
    loggers_restored, capsys, monkeypatch
):
    monkeypatch.setenv("SIMWIRE_MQTT_PASSWORD", SECRET)
    # Not a loopback name, yet nothing leaves the machine.
    address = "mqtt://panel@0.0.0.0:%d" % free_port()
    code, out, err = bridge_here([address, "ALTITUDE,feet"], capsys)
    assert "crosses the network in the clear" in err
    assert code == 1 and SECRET not in err


@pytest.mark.paho
def test_a_password_in_the_environment_needs_a_user_name(capsys, monkeypatch):
    monkeypatch.setenv("SIMWIRE_MQTT_PASSWORD", SECRET)
    code, out, err = bridge_here(["mqtt://127.0.0.1", "ALTITUDE,feet"], capsys)
    assert code == 2
    assert "SIMWIRE_MQTT_PASSWORD is set but no user name is given" in err
    assert SECRET not in err
