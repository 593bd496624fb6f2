"""The stand-in's own pieces that the module's tests do not reach."""

import configparser
import struct

import pytest

from simwire.standin import locations, messages


def test_publishing_ports_keeps_the_rest_of_the_registry_file(tmp_path):
    path = tmp_path / "registry.ini"
    path.write_text("[Other]\nKeepMe=1\n\n[SOFTWARE\\Simulator]\nSomeValue=x\n")
    locations.publish_ports(ipv4=4000, ipv6=6000, path=str(path))
    published = configparser.ConfigParser(interpolation=None)
    published.optionxform = str
    published.read(str(path))
    assert dict(published["SOFTWARE\\Simulator"]) == {
        "SomeValue": "x", "SimWire_Port_IPv6": "6000", "SimWire_Port_IPv4": "4000"}
    assert published["Other"]["KeepMe"] == "1"

    locations.withdraw_ports(str(path))
    withdrawn = configparser.ConfigParser(interpolation=None)
    withdrawn.optionxform = str
    withdrawn.read(str(path))
    assert dict(withdrawn["SOFTWARE\\Simulator"]) == {"SomeValue": "x"}


def request(size, send_id):
    return struct.pack("<IIII", size, 5, 0xF0000018, send_id) + bytes(size - 16)


@pytest.mark.parametrize("stream, packets, rest, framing_error", [
    (request(20, 1) + request(20, 2), [request(20, 1), request(20, 2)], b"", False),
    (request(20, 1) + request(20, 2)[:7], [request(20, 1)], request(20, 2)[:7], False),
    (b"\x14\x00", [], b"\x14\x00", False),
    (request(20, 1) + struct.pack("<I", 15) + b"junk", [request(20, 1)],
     struct.pack("<I", 15) + b"junk", True),
], ids=["two-whole", "one-and-a-part", "part-of-a-size", "size-below-header"])
def test_requests_are_cut_by_their_size_field(stream, packets, rest, framing_error):
    assert messages.split_requests(stream) == (packets, rest, framing_error)


def test_pipe_folders_are_made_private(tmp_path, monkeypatch):
    monkeypatch.setenv("SIMWIRE_PIPE_DIR", str(tmp_path / "run" / "simwire"))
    path = locations.pipe_path()
    assert path == str(tmp_path / "run" / "simwire" / "Simulator" / "SimWire")
    locations.make_private_dirs(str(tmp_path / "run" / "simwire" / "Simulator"))
    for folder in (tmp_path / "run", tmp_path / "run" / "simwire",
                   tmp_path / "run" / "simwire" / "Simulator"):
        assert folder.stat().st_mode & 0o777 == 0o700
