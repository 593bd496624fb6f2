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
        "SomeValue": "x",
        "SimWire_Port_IPv6": "6000",
        "SimWire_Port_IPv4": "4000",
    }
    assert published["Other"]["KeepMe"] == "1"

    locations.withdraw_ports(str(path))
    withdrawn = configparser.ConfigParser(interpolation=None)
    withdrawn.optionxform = str
    withdrawn.read(str(path))
    assert dict(withdrawn["SOFTWARE\\Simulator"]) == {"SomeValue": "x"}


def request(size, send_id):
    return struct.pack("<IIII", size, 5, 0xF0000018, send_id) + bytes(size - 16)


@pytest.mark.parametrize(
    "stream, packets, rest, fault",
    [
        (request(20, 1) + request(20, 2), [request(20, 1), request(20, 2)], b"", None),
        (request(20, 1) + request(20, 2)[:7], [request(20, 1)], request(20, 2)[:7], None),
        (b"\x14\x00", [], b"\x14\x00", None),
        (request(41088, 1), [request(41088, 1)], b"", None),
        (
            request(20, 1) + struct.pack("<I", 15) + b"junk",
            [request(20, 1)],
            struct.pack("<I", 15) + b"junk",
            "below the 16-byte header",
        ),
        # Refused as soon as the size field is there, not after its bytes came.
        (
            request(20, 1) + struct.pack("<I", 41089),
            [request(20, 1)],
            struct.pack("<I", 41089),
            "above the largest request",
        ),
        (
            struct.pack("<I", 0xFFFFFFFF) + bytes(12),
            [],
            struct.pack("<I", 0xFFFFFFFF) + bytes(12),
            "above the largest request",
        ),
    ],
    ids=[
        "two-whole",
        "one-and-a-part",
        "part-of-a-size",
        "largest",
        "size-below-header",
        "size-above-largest",
        "four-gib",
    ],
)
def test_requests_are_cut_by_their_size_field(stream, packets, rest, fault):
    found, found_rest, found_fault = messages.split_requests(stream)
    assert (found, found_rest) == (packets, rest)
    assert (found_fault is None) == (fault is None)
    assert fault is None or fault in found_fault


def test_the_framer_cuts_a_stream_fed_in_any_pieces():
    stream = request(20, 1) + request(48, 2) + request(296, 3) + request(20, 4)
    for piece in (1, 3, 7, 64, len(stream)):
        framer = messages.RequestFramer()
        found = []
        for start in range(0, len(stream), piece):
            found += framer.feed(stream[start : start + piece])
        assert found == [request(20, 1), request(48, 2), request(296, 3), request(20, 4)]
        assert (framer.pending, framer.fault) == (0, None)


def test_the_framer_stops_at_a_size_no_request_has_and_keeps_what_follows():
    framer = messages.RequestFramer()
    assert framer.feed(request(20, 1) + struct.pack("<I", 1 << 32 - 1)) == [request(20, 1)]
    assert "above the largest request" in framer.fault
    assert framer.feed(b"more") == []
    assert framer.unframed == struct.pack("<I", 1 << 32 - 1) + b"more"


def test_pipe_folders_are_made_private(tmp_path, monkeypatch):
    monkeypatch.setenv("SIMWIRE_PIPE_DIR", str(tmp_path / "run" / "simwire"))
    path = locations.pipe_path()
    assert path == str(tmp_path / "run" / "simwire" / "Simulator" / "SimWire")
    locations.make_private_dirs(str(tmp_path / "run" / "simwire" / "Simulator"))
    for folder in (
        tmp_path / "run",
        tmp_path / "run" / "simwire",
        tmp_path / "run" / "simwire" / "Simulator",
    ):
        assert folder.stat().st_mode & 0o777 == 0o700
