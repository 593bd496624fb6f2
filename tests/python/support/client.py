"""Helpers for the tests of the high-level client."""

import time

import simwire

WAIT = 5.0


def next_item(client, kind=None, timeout=WAIT):
    """The next item (of `kind`, skipping others); fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0, "no %s within %.1f s" % (kind.__name__ if kind else "item", timeout)
        item = client.receive(timeout=left)
        if item is None:
            continue
        if kind is None or isinstance(item, kind):
            return item


def connect_opened(name="test client", **options):
    """A connected client whose Opened item was taken."""
    client = simwire.connect(name, timeout=WAIT, **options)
    assert isinstance(next_item(client), simwire.Opened)
    return client
