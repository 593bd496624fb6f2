"""Broker URLs, user names and passwords: what is taken, what is refused
with a clear message, and that the password is never repeated."""

import os

import pytest

from simwire.bridge import BrokerSettings, SettingsError, read_password

SECRET = "s3cr3t-Pa55"


@pytest.mark.parametrize(
    "url, username, expected",
    [
        ("mqtt://127.0.0.1", None, ("127.0.0.1", 1883, False, None)),
        ("mqtt://broker.example:1999", None, ("broker.example", 1999, False, None)),
        ("mqtts://broker.example", None, ("broker.example", 8883, True, None)),
        ("MQTTS://Broker:8884/", None, ("broker", 8884, True, None)),
        ("mqtt://[::1]:1884", None, ("::1", 1884, False, None)),
        ("mqtt://panel@10.1.2.3", None, ("10.1.2.3", 1883, False, "panel")),
        ("mqtt://p%40nel@host", None, ("host", 1883, False, "p@nel")),
        ("mqtt://host", "panel", ("host", 1883, False, "panel")),
        ("mqtt://panel@host", "panel", ("host", 1883, False, "panel")),
    ],
)
def test_urls_taken(url, username, expected):
    settings = BrokerSettings.from_url(url, username=username)
    assert (settings.host, settings.port, settings.tls, settings.username) == expected


@pytest.mark.parametrize(
    "url, options, message",
    [
        ("http://host", {}, "is not a broker URL"),
        ("host:1883", {}, "is not a broker URL"),
        ("mqtt://", {}, "has no host"),
        ("mqtt://host:0", {}, "port must be 1 to 65535"),
        ("mqtt://host:99999", {}, "port must be a number from 1 to 65535"),
        ("mqtt://host:port", {}, "port must be a number from 1 to 65535"),
        ("mqtt://host/topic", {}, "no path or query"),
        ("mqtt://host?x=1", {}, "no path or query"),
        ("mqtt://[::1", {}, "is not a broker URL: Invalid IPv6 URL"),
        ("mqtt://ann:%s@[::1:1883" % SECRET, {}, "is not a broker URL: Invalid IPv6 URL"),
        ("mqtt://ann@host", {"username": "bob"}, "give one of them"),
        ("mqtt://host", {"password": SECRET}, "no user name"),
        ("mqtt://host", {"ca_file": "ca.pem"}, "need TLS"),
        ("mqtts://host", {"key_file": "k.pem"}, "--key-file needs --cert-file"),
    ],
)
def test_urls_refused(url, options, message):
    with pytest.raises(SettingsError, match=message) as caught:
        BrokerSettings.from_url(url, **options)
    assert SECRET not in str(caught.value)


@pytest.mark.parametrize("url", ["mqtt://panel:%s@host" % SECRET, "mqtts://:%s@host:8883" % SECRET])
def test_a_password_in_the_url_is_refused_without_repeating_it(url):
    with pytest.raises(SettingsError) as caught:
        BrokerSettings.from_url(url)
    assert "SIMWIRE_MQTT_PASSWORD" in str(caught.value)
    assert SECRET not in str(caught.value)


def test_the_password_stays_out_of_repr_and_url():
    settings = BrokerSettings.from_url("mqtts://panel@host", password=SECRET)
    assert settings.password == SECRET
    for shown in (repr(settings), str(settings), settings.url):
        assert SECRET not in shown
    assert settings.url == "mqtts://panel@host:8883"


def test_password_sources(tmp_path):
    warnings = []
    file = tmp_path / "password"
    file.write_text(SECRET + "\nsecond line ignored\n")
    os.chmod(str(file), 0o600)
    environ = {"SIMWIRE_MQTT_PASSWORD": "from-env"}
    # A file named on the command line wins over the environment.
    assert read_password(environ, str(file), warnings.append) == SECRET
    assert read_password(environ, None, warnings.append) == "from-env"
    assert read_password({}, None, warnings.append) is None
    assert warnings == []
    os.chmod(str(file), 0o644)
    assert read_password({}, str(file), warnings.append) == SECRET
    assert len(warnings) == 1 and "other users" in warnings[0] and SECRET not in warnings[0]


@pytest.mark.parametrize(
    "content, message",
    [(None, "cannot read the password file"), (b"", "is empty"), (b"\xff\xfe", "not UTF-8")],
)
def test_bad_password_files(tmp_path, content, message):
    path = tmp_path / "password"
    if content is not None:
        path.write_bytes(content)
        os.chmod(str(path), 0o600)
    with pytest.raises(SettingsError, match=message):
        read_password({}, str(path), lambda text: None)
