"""A short run of the hostile peer of chaos.py against the client, on the pipe
and on TCP. scripts/chaos.sh runs it as long as asked."""

import os

import pytest

from support import chaos

SECONDS = float(os.environ.get("SIMWIRE_CHAOS_SECONDS", "6"))


@pytest.mark.parametrize(
    "short_junk", [False, True], ids=["valid-and-fatal-sizes", "with-short-junk"]
)
def test_hostile_peer_cannot_crash_stall_or_corrupt_the_client(
    private_locations: object, short_junk: bool
) -> None:
    # A whole message gets 5 s to arrive, so that a loaded machine is not
    # taken for a stall.
    chaos.run(SECONDS, seed=14, short_junk=short_junk, stall_timeout=5.0)
