"""A broker that wants a user name and password, and a TLS listener with a
certificate made by the test: right credentials and the right authority
connect; wrong ones end the bridge with a clear message and exit code 1,
and the password shows nowhere."""

import subprocess

import pytest

from support.bridge import WAIT, Output, Subscriber, environment

pytestmark = pytest.mark.broker

RIGHT = "right-Pa55word"
WRONG = "wrong-Pa55word"


@pytest.fixture
def password_broker(brokers, tmp_path):
    passwords = tmp_path / "passwords"
    subprocess.run(
        ["mosquitto_passwd", "-b", "-c", str(passwords), "panel", RIGHT],
        check=True,
        timeout=WAIT,
        stdout=subprocess.DEVNULL,
    )
    return brokers("allow_anonymous false", "password_file %s" % passwords)


def password_file(tmp_path, text):
    path = tmp_path / "password"
    path.write_text(text + "\n")
    path.chmod(0o600)
    return str(path)


@pytest.mark.parametrize("source", ["environment", "file"])
def test_the_right_password_connects(password_broker, bridges, tmp_path, source):
    url = "mqtt://panel@127.0.0.1:%d" % password_broker.port
    if source == "environment":
        arguments = [url]
        env = environment(SIMWIRE_MQTT_PASSWORD=RIGHT)
    else:
        arguments = [url, "--password-file", password_file(tmp_path, RIGHT)]
        env = environment(SIMWIRE_MQTT_PASSWORD=None)
    output = Output(bridges(*arguments, "--standin", "--prefix", "auth", "ALTITUDE,feet", env=env))
    watcher = Subscriber(password_broker.port, "auth/#", username="panel", password=RIGHT)
    assert watcher.wait_for("auth/status", "online")
    assert watcher.wait_for("auth/data/altitude")
    output.process.terminate()
    assert output.finish() == 143
    assert RIGHT not in "\n".join(output.lines() + output.lines("out"))


@pytest.mark.parametrize(
    "arguments, env, message",
    [
        (["--username", "panel"], {"SIMWIRE_MQTT_PASSWORD": WRONG}, "check the user name and the"),
        ([], {"SIMWIRE_MQTT_PASSWORD": None}, "it wants a user name and password"),
    ],
)
def test_a_wrong_or_missing_password_fails_clearly(
    password_broker, bridges, arguments, env, message
):
    output = Output(
        bridges(
            "mqtt://127.0.0.1:%d" % password_broker.port,
            "ALTITUDE,feet",
            *arguments,
            env=environment(**env),
        )
    )
    assert output.finish() == 1
    err = "\n".join(output.lines())
    assert "refused the connection" in err and message in err
    assert len(output.lines()) == 1 and WRONG not in err


@pytest.fixture
def tls_broker(brokers, certificates):
    return brokers(
        "cafile %s" % certificates["ca.crt"],
        "certfile %s" % certificates["server.crt"],
        "keyfile %s" % certificates["server.key"],
    )


def test_tls_with_the_right_authority(tls_broker, certificates, bridges):
    output = Output(
        bridges(
            "mqtts://localhost:%d" % tls_broker.port,
            "--ca-file",
            certificates["ca.crt"],
            "--standin",
            "--prefix",
            "tls",
            "ALTITUDE,feet",
        )
    )
    watcher = Subscriber(tls_broker.port, "tls/#", tls_ca=certificates["ca.crt"], host="localhost")
    assert watcher.wait_for("tls/status", "online")
    assert watcher.wait_for("tls/data/altitude")
    output.process.terminate()
    assert output.finish() == 143


@pytest.mark.parametrize(
    "scheme, host, ca, message",
    [
        ("mqtts", "localhost", "other-ca.crt", "certificate that was not accepted"),
        # The system's authorities know nothing of the test's.
        ("mqtts", "localhost", None, "certificate that was not accepted"),
        # The right authority, but the certificate names another host.
        ("mqtts", "127.0.0.1", "ca.crt", "mismatch"),
        ("mqtt", "localhost", None, "closed the connection without answering"),
    ],
)
def test_tls_refused(tls_broker, certificates, bridges, scheme, host, ca, message):
    arguments = ["%s://%s:%d" % (scheme, host, tls_broker.port), "ALTITUDE,feet"]
    if ca:
        arguments += ["--ca-file", certificates[ca]]
    output = Output(bridges(*arguments, "--timeout", "10"))
    assert output.finish() == 1
    assert message in "\n".join(output.lines())
