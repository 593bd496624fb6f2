"""``simwire doctor``: what it shows, and the sentence it ends with, against
the stand-in, against nothing and against wrong configurations."""

import argparse
import os

import pytest

from simwire import Attempt, OpenReport, status
from simwire.cli import doctor, places, settings
from simwire.cli import main as cli_main

from support.cli import run
from support.waiting import free_port


def write_config(folder, text):
    os.makedirs(str(folder), exist_ok=True)
    path = os.path.join(str(folder), "SimWire.cfg")
    with open(path, "w") as file:
        file.write(text)
    return path


def last_line(result):
    return result.stdout.rstrip("\n").splitlines()[-1]


def test_against_the_standin_it_shows_every_place_and_connects(start_simulator, tmp_path):
    simulator = start_simulator()
    result = run("doctor", cwd=str(tmp_path))
    out = result.stdout
    assert result.returncode == 0, result.stderr
    assert "Configuration: the built-in settings" in out
    for folder in (
        os.environ["SIMWIRE_SHARED_DOCUMENTS"],
        os.environ["XDG_DOCUMENTS_DIR"],
        str(tmp_path),
    ):
        assert "  %s: not found" % os.path.join(folder, "SimWire.cfg") in out
    assert "Published ports: %s" % os.environ["SIMWIRE_REGISTRY"] in out
    assert "SimWire_Port_IPv4: %d" % simulator.ipv4_port in out
    assert "(the socket %s)" % simulator.pipe_path in out
    assert "1. pipe " in out and ": connected" in out
    assert "handshake answered by 'SimWire stand-in' 1.0.0.0" in out
    assert last_line(result).startswith("Nothing to fix: the simulator answers on pipe ")
    assert result.stderr == ""


def test_against_nothing_it_lists_each_step_and_says_to_start_the_simulator(
    simwire_locations, tmp_path
):
    result = run("doctor", cwd=str(tmp_path))
    assert result.returncode == 1
    steps = [
        line for line in result.stdout.splitlines() if line[:4] in ("  1.", "  2.", "  3.", "  4.")
    ]
    assert [step.split()[1] for step in steps] == ["pipe", "TCP", "TCP", "pipe"]
    assert "port (none)" in steps[1] and "port (none)" in steps[2]
    assert last_line(result) == (
        "No simulator is running: start it (or `simwire standin` to "
        "try the stand-in), then run `simwire doctor` again."
    )


@pytest.mark.parametrize(
    "config, index, standin, code, sentence",
    [
        # A section asked for that no file holds: nothing is tried.
        (
            "[SimWire]\nProtocol=Pipe\n",
            "3",
            True,
            1,
            "No configuration file has a section [SimWire.3] with a key in it",
        ),
        # A TCP address with no fallback, where nothing listens.
        (
            "[SimWire]\nProtocol=IPv4\nAddress=localhost\nPort={port}\n",
            "0",
            True,
            1,
            "Nothing answers where the configuration sends the client (TCP IPv4 localhost "
            "port {port}, set by Protocol/Address/Port in section [SimWire] of {file})",
        ),
        # The loopback falls back to the pipe, which works, but the setting is wrong.
        (
            "[SimWire]\nProtocol=IPv4\nAddress=127.0.0.1\nPort={port}\nAdress=x\n",
            "0",
            True,
            0,
            "The simulator answers, but only after a fallback to pipe ",
        ),
        # Without --config-index no file is read, so a broken one does no harm.
        (
            "[SimWire]\nProtocol=IPv4\nAddress=localhost\nPort={port}\n",
            None,
            True,
            0,
            "Nothing to fix: ",
        ),
    ],
    ids=["missing-section", "wrong-address", "fallback", "file-not-read"],
)
def test_wrong_configurations_get_their_own_sentence(
    start_simulator, simwire_locations, tmp_path, config, index, standin, code, sentence
):
    if standin:
        start_simulator(publish=False)
    port = free_port()
    path = write_config(os.environ["SIMWIRE_SHARED_DOCUMENTS"], config.format(port=port))
    arguments = ["doctor"] + (["--config-index", index] if index is not None else [])
    result = run(*arguments, cwd=str(tmp_path))
    assert result.returncode == code, result.stdout
    assert last_line(result).startswith(sentence.format(port=port, file=path)), result.stdout
    assert "  %s: found; sections [SimWire]" % path in result.stdout
    if "Adress" in config:
        assert "note: Adress is not a key the client reads" in result.stdout


def test_ports_left_in_the_registry_by_a_simulator_that_stopped(simwire_locations, tmp_path):
    ipv4, ipv6 = free_port(), free_port()
    with open(simwire_locations.registry, "w") as file:
        file.write(
            "[SOFTWARE\\Simulator]\nSimWire_Port_IPv4=%d\nSimWire_Port_IPv6=%d\n" % (ipv4, ipv6)
        )
    result = run("doctor", cwd=str(tmp_path))
    assert result.returncode == 1
    assert "SimWire_Port_IPv6: %d" % ipv6 in result.stdout
    assert last_line(result).startswith(
        "The registry publishes SimWire_Port_IPv4=%d and "
        "SimWire_Port_IPv6=%d, but nothing listens there" % (ipv4, ipv6)
    )


def test_a_protocol_it_does_not_take_is_pointed_out(simwire_locations, tmp_path):
    write_config(tmp_path, "; the current directory's file\n[SimWire.2]\nProtocol=TCP\n")
    result = run("doctor", "--config-index", "2", cwd=str(tmp_path))
    assert "[SimWire.2]: Protocol=TCP" in result.stdout
    assert "note: Protocol=TCP is ignored: it takes Auto, Pipe, IPv4, IPv6" in result.stdout
    assert "settings in effect: pipe first (Auto)" in result.stdout


PIPE = "\\\\.\\pipe\\Simulator\\SimWire (the socket /run/simwire/Simulator/SimWire)"


@pytest.mark.parametrize(
    "attempts, published, sentence",
    [
        # Something in the pipe's way is named, whatever else failed.
        (
            [
                ("pipe", PIPE, "the pipe folder /run/simwire is writable by other users"),
                ("TCP IPv6", "::1 port (none)", "no port was published or configured"),
            ],
            False,
            "Fix this, then try again: the pipe folder /run/simwire is writable by other users "
            "(pipe %s)." % PIPE,
        ),
        # Nothing at the pipe and no port: nothing runs, however the reasons are worded.
        (
            [
                ("pipe", PIPE, "nothing is listening: no pipe at /run/simwire/Simulator/SimWire"),
                ("TCP IPv6", "::1 port (none)", "no port was published or configured"),
                ("pipe", PIPE, ""),
            ],
            False,
            "No simulator is running: ",
        ),
        # Refused TCP connections on published ports: the ports are stale.
        (
            [
                ("pipe", PIPE, ""),
                (
                    "TCP IPv4",
                    "127.0.0.1 port 5000",
                    "the connection was refused: nothing listens on that port",
                ),
            ],
            True,
            "The registry publishes SimWire_Port_IPv4=5000, but nothing listens there",
        ),
    ],
)
def test_the_sentence_tells_an_obstacle_from_nothing_there(attempts, published, sentence):
    report = OpenReport(
        (),
        (),
        "registry.ini",
        published,
        tuple(
            Attempt(transport, target, status.E_FAIL, reason)
            for transport, target, reason in attempts
        ),
    )
    ports = (
        places.PortValue(
            "SimWire_Port_IPv4", "5000" if published else None, "5000" if published else ""
        ),
        places.PortValue("SimWire_Port_IPv6", None, ""),
    )
    known = places.Places(
        "SimWire",
        True,
        (),
        places.PROTOCOL_PIPE,
        "",
        "",
        41088,
        False,
        "registry.ini",
        "SOFTWARE\\Simulator",
        ports,
        PIPE,
        PIPE,
    )
    outcome = doctor.Outcome()
    outcome.report = report
    code, text = doctor.verdict(known, outcome, argparse.Namespace(config_index=None, timeout=None))
    assert code == 1
    assert text.startswith(sentence), text


# Values the client does not take as written: each file line gets a note
# that says what the client makes of it, and the settings line shows the
# value that counts, never the ignored one as if it were in effect.
@pytest.mark.parametrize(
    "config, notes, in_effect",
    [
        (
            "Protocol=IPv4\nAddress=localhost\nPort=70000\nMaxReceiveSize=-5\n",
            [
                "Port=70000 is ignored: it is no TCP port (a number from 1 to 65535), so the "
                "client skips TCP there",
                "MaxReceiveSize=-5 wraps around to 4294967291 (it takes a number of bytes up to "
                "4294967295)",
            ],
            "port 70000 ignored (no TCP port: the client skips TCP there), largest message "
            "4294967291 bytes (MaxReceiveSize=-5 wrapped around)",
        ),
        (
            "MaxReceiveSize=100\nDisableNagle=true\n",
            [
                "MaxReceiveSize=100 is ignored: a file can only raise the largest message, "
                "and it is 41088 bytes",
                "DisableNagle=true is read as 0: Nagle's algorithm stays on",
            ],
            "largest message 41088 bytes",
        ),
        (
            "MaxReceiveSize=200000 bytes\nMaxSendQueueSize=10\nMaxReceiveQueueSize=0\n",
            [
                "MaxReceiveSize=200000 bytes is read as 200000",
                "MaxSendQueueSize=10 counts as 41088, the least a send queue can be limited to",
                "MaxReceiveQueueSize=0 is ignored: it takes a number of bytes from 1 to 4294967295",
            ],
            "largest message 200000 bytes",
        ),
        (
            "Protocol=Auto\nPort=5000\n",
            [],
            "pipe first (Auto), address (local machine), pipe name 5000",
        ),
    ],
    ids=["wrapped-and-no-port", "ignored", "read-and-raised", "pipe-name"],
)
def test_values_the_client_does_not_take_as_written_are_flagged(
    simwire_locations, tmp_path, monkeypatch, config, notes, in_effect
):
    monkeypatch.chdir(tmp_path)
    write_config(os.environ["SIMWIRE_SHARED_DOCUMENTS"], "[SimWire]\n" + config)
    lines = doctor.describe_configuration(places.read(0), argparse.Namespace(config_index=0))
    shown = [line.strip()[len("note: ") :] for line in lines if "note:" in line]
    assert len(shown) == len(notes), lines
    for line, note in zip(shown, notes):
        assert line.startswith(note)
    assert in_effect in lines[-1] and "settings in effect" in lines[-1]


@pytest.mark.parametrize(
    "config, registry, standin, code, sentence",
    [
        # A port past 65535 is never tried: the advice is to correct it, not
        # to start a simulator there.
        (
            "Protocol=IPv4\nAddress=localhost\nPort=70000\n",
            "",
            False,
            1,
            "Port=70000 in section [SimWire] of {file} is no TCP port (a number from 1 to "
            "65535), so the client never tries TCP there: set it to the port the simulator "
            "listens on.",
        ),
        # The loopback falls back to the pipe, which answers; the port is still wrong.
        (
            "Protocol=IPv4\nAddress=127.0.0.1\nPort=70000\n",
            "",
            True,
            0,
            "The simulator answers, but only after a fallback to pipe ",
        ),
        # A published value that is no port is left in the registry, not a stopped simulator.
        (
            None,
            "SimWire_Port_IPv4=70000\n",
            False,
            1,
            "The registry's SimWire_Port_IPv4=70000 is no TCP port (a number from 1 to 65535), "
            "so the client skips it: correct or remove it in {registry}",
        ),
    ],
    ids=["no-fallback", "fallback", "registry"],
)
def test_a_value_that_is_no_port_gets_advice_to_correct_it(
    start_simulator,
    simwire_locations,
    capsys,
    monkeypatch,
    tmp_path,
    config,
    registry,
    standin,
    code,
    sentence,
):
    if standin:
        start_simulator(publish=False)
    if registry:
        with open(simwire_locations.registry, "w") as file:
            file.write("[SOFTWARE\\Simulator]\n" + registry)
    path = write_config(os.environ["SIMWIRE_SHARED_DOCUMENTS"], "[SimWire]\n" + (config or ""))
    monkeypatch.chdir(tmp_path)
    assert cli_main(["doctor"] + (["--config-index", "0"] if config else [])) == code
    out = capsys.readouterr().out
    last = out.rstrip("\n").splitlines()[-1]
    assert last.startswith(sentence.format(file=path, registry=simwire_locations.registry)), out
    if standin:
        assert "Port=70000 in section [SimWire] of %s is no TCP port" % path in last
    if registry:
        assert "SimWire_Port_IPv4: 70000 (no TCP port: the client skips it)" in out


# The reading rules of doctor held to the library's own reader: what the
# library reports in effect for each text is what doctor says it makes of it.
@pytest.mark.parametrize(
    "text",
    [
        "-5",
        "5000000000",
        "99999999999999999999",
        "100000xyz",
        " +70000",
        "abc",
        "-4294967295",
        "4294967296",
        "41089",
        "100",
        "true",
        "-1",
        "0x10",
    ],
)
def test_the_reading_rules_match_the_library(simwire_locations, tmp_path, monkeypatch, text):
    monkeypatch.chdir(tmp_path)
    write_config(
        os.environ["SIMWIRE_SHARED_DOCUMENTS"],
        "[SimWire]\nMaxReceiveSize=%s\nDisableNagle=%s\n" % (text, text),
    )
    library = places.read(0)
    assert library.max_receive_size == max(settings.read_number(text), 41088)
    assert library.disable_nagle == (settings.read_number(text) != 0)
    assert settings.wrapped_max_receive_size(library) == (
        "MaxReceiveSize=%s" % text.strip()
        if settings.leading_number(text) != settings.read_number(text)
        and settings.read_number(text) > 41088
        else None
    )


def _fifo(path):
    os.mkfifo(path)


def _device(path):
    os.symlink("/dev/zero", path)


def _folder(path):
    os.mkdir(path)


def _too_large(path):
    with open(path, "w") as file:
        file.write("[SimWire]\nProtocol=IPv4\n" + ";" * (1 << 20) + "\n")


# Each of these stands where a configuration file goes: doctor must neither
# block on it nor read it without end, and must say why it is not read.
@pytest.mark.skipif(os.name == "nt", reason="FIFOs and /dev/zero are POSIX")
@pytest.mark.parametrize(
    "make, reason",
    [
        (_fifo, "it is a FIFO, not a regular file"),
        (_device, "it is a character device, not a regular file"),
        (_folder, "it is a folder, not a regular file"),
        (_too_large, "it is larger than the 1 MiB that such a file may have"),
    ],
    ids=["fifo", "device", "folder", "too-large"],
)
def test_a_configuration_file_that_cannot_be_read_is_named_with_its_reason(
    simwire_locations, start_simulator, tmp_path, make, reason
):
    start_simulator()
    shared = tmp_path / "shared-documents"
    shared.mkdir()
    path = str(shared / "SimWire.cfg")
    make(path)
    result = run("doctor", "--config-index", "0", "--timeout", "8", cwd=str(tmp_path))
    assert "Traceback" not in result.stderr, result.stderr
    assert "  %s: unreadable: %s" % (path, reason) in result.stdout
    sentence = last_line(result)
    assert "Nothing to fix" not in sentence
    unread = "The client does not read a configuration file that is there (%s: %s" % (path, reason)
    assert unread in sentence
    # The simulator still answers through the built-in settings.
    assert sentence.startswith("The simulator answers on pipe ")
    assert result.returncode == 0


@pytest.mark.skipif(
    os.name == "nt" or os.geteuid() == 0, reason="file modes do not stop root, nor apply on Windows"
)
def test_a_configuration_file_without_read_permission_is_something_to_fix(
    simwire_locations, tmp_path
):
    path = write_config(tmp_path, "[SimWire]\nProtocol=IPv4\n")
    os.chmod(path, 0)
    result = run("doctor", "--config-index", "0", "--timeout", "2", cwd=str(tmp_path))
    assert "  %s: unreadable: permission denied" % path in result.stdout
    assert "permission denied), so its settings are ignored" in last_line(result)
    assert result.returncode == 1


def test_a_port_of_thousands_of_digits_is_no_port_and_no_traceback(simwire_locations, tmp_path):
    write_config(tmp_path, "[SimWire]\nProtocol=IPv4\nPort=%s\n" % ("9" * 4301))
    result = run("doctor", "--config-index", "0", "--timeout", "2", cwd=str(tmp_path))
    assert "Traceback" not in result.stderr, result.stderr[-2000:]
    assert result.returncode == 1
    assert "is no TCP port (a number from 1 to 65535)" in last_line(result)


# 7 repeated n times is 7 * (10**n - 1) / 9: its remainder without the digits.
SEVENS_REMAINDER = (pow(10, 5000, 9 << 32) - 1) // 9 * 7 % (1 << 32)


@pytest.mark.parametrize(
    "digits, remainder",
    [
        ("4294967296", 0),
        ("0" * 5000 + "4294967297", 1),
        ("9" * 41, int("9" * 41) % (1 << 32)),
        ("7" * 5000, SEVENS_REMAINDER),
    ],
)
def test_long_numbers_keep_their_remainder_and_stay_past_32_bits(digits, remainder):
    value = settings.whole(digits)
    assert value >= 1 << 32
    assert value % (1 << 32) == remainder
    assert settings.read_number(digits) == value % (1 << 32)
    assert not settings.is_tcp_port(digits) and settings.plain_count(digits) is None
