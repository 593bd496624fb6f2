"""The publish filter (rate, changed, deadband) on a clock of the test's own,
and the backlog that holds what waits for the broker, bounded."""

import math
import tracemalloc

import pytest

from simwire.bridge import Backlog, PublishFilter, differs


def feed(publish_filter, values, hz, key="k"):
    """Offers ``values`` at ``hz`` and asks for due values between offers
    as the loop does; the (time, value) pairs that went out."""
    sent = []
    for index, value in enumerate(values):
        now = index / hz
        for item in publish_filter.due(now):
            sent.append(item)
        if publish_filter.offer(key, value, (now, value), now):
            sent.append((now, value))
    end = len(values) / hz + 1.0
    for item in publish_filter.due(end):
        sent.append((end, item[1]))
    return sent


@pytest.mark.parametrize("rate", [1.0, 4.0, 10.0, 30.0])
def test_rate_caps_publishes_and_the_latest_value_wins(rate):
    publish_filter = PublishFilter(rate=rate)
    values = list(range(600))  # ten seconds at 60 Hz
    sent = feed(publish_filter, values, 60.0)
    times = [moment for moment, value in sent]
    # In every window of one second, at most rate + 1 publishes.
    for start in times:
        inside = [t for t in times if start <= t < start + 1.0]
        assert len(inside) <= rate + 1
    assert len(sent) >= rate * 10 * 0.6
    # What a subscriber has in the end is the last value, held back and sent.
    assert sent[-1][1] == values[-1]


CHANGES = [
    # (deadband, values offered, values published)
    (0.0, [1.0, 1.0, 2.0, 2.0, 2.0, 1.0], [1.0, 2.0, 1.0]),
    (0.5, [10.0, 10.4, 10.5, 10.6, 10.2, 11.2], [10.0, 10.6, 11.2]),
    # A slow drift goes out once it has moved past the deadband from what
    # was last published, not from the previous value.
    (1.0, [0.0, 0.6, 1.2, 1.8, 2.4], [0.0, 1.2, 2.4]),
    (5.0, [1, 3, 7, 7, 12, 13], [1, 7, 13]),
    (
        100.0,
        [0.0, float("nan"), float("nan"), 0.0, float("inf"), float("inf")],
        [0.0, "nan", 0.0, float("inf")],
    ),
    (0.0, ["Upwind", "Upwind", "Final"], ["Upwind", "Final"]),
    (
        3.0,
        [(1.0, "a"), (2.0, "a"), (2.0, "b"), (5.0, "b"), (5.5, "b")],
        [(1.0, "a"), (2.0, "b"), (5.5, "b")],
    ),
]


@pytest.mark.parametrize("deadband, offered, published", CHANGES)
def test_changed_and_deadband(deadband, offered, published):
    publish_filter = PublishFilter(changed=True, deadband=deadband)
    sent = [v for v in offered if publish_filter.offer("k", v, v, 0.0)]
    shown = ["nan" if isinstance(v, float) and math.isnan(v) else v for v in sent]
    assert shown == published


def test_a_held_value_is_dropped_when_the_value_returns_to_what_was_sent():
    publish_filter = PublishFilter(rate=1.0, changed=True)
    assert publish_filter.offer("k", 1.0, "first", 0.0)
    assert not publish_filter.offer("k", 2.0, "second", 0.1)  # held
    assert publish_filter.held == 1
    assert not publish_filter.offer("k", 1.0, "back", 0.2)  # subscribers have 1.0
    assert publish_filter.held == 0
    assert publish_filter.due(5.0) == []


def test_keys_are_independent_and_next_due_says_when():
    publish_filter = PublishFilter(rate=2.0)
    assert publish_filter.offer("a", 1, "a1", 0.0)
    assert publish_filter.offer("b", 1, "b1", 0.25)
    assert not publish_filter.offer("a", 2, "a2", 0.125)
    assert not publish_filter.offer("b", 2, "b2", 0.375)
    assert publish_filter.next_due() == 0.5
    assert publish_filter.due(0.5) == ["a2"]
    assert publish_filter.due(0.625) == []
    assert publish_filter.due(0.75) == ["b2"]
    assert publish_filter.next_due() is None


@pytest.mark.parametrize(
    "options",
    [
        {"rate": 0.0},
        {"rate": -1.0},
        {"rate": math.inf},
        {"rate": math.nan},
        {"changed": True, "deadband": -1.0},
        {"changed": True, "deadband": math.nan},
        {"deadband": 1.0},
        {"changed": True, "heartbeat": 0.0},
        {"changed": True, "heartbeat": math.inf},
        {"changed": True, "deadbands": {"k": -1.0}},
    ],
)
def test_filter_settings_refused(options):
    with pytest.raises(ValueError):
        PublishFilter(**options)


def test_heartbeat_sends_an_unchanged_value_again_within_the_rate():
    publish_filter = PublishFilter(rate=10.0, changed=True, heartbeat=2.0)
    offered = [(n / 60.0, 5.0) for n in range(60 * 7)]  # seven seconds of a constant
    sent = [t for t, v in offered if publish_filter.offer("k", v, v, t)]
    assert [round(t, 1) for t in sent] == [0.0, 2.0, 4.0, 6.0]


def test_a_deadband_of_its_own_per_key():
    publish_filter = PublishFilter(changed=True, deadband=10.0, deadbands={"fine": 0.5})
    sent = {key: [] for key in ("fine", "coarse")}
    for value in (0.0, 1.0, 2.0, 12.0):
        for key in sent:
            if publish_filter.offer(key, value, value, 0.0):
                sent[key].append(value)
    assert sent == {"fine": [0.0, 1.0, 2.0, 12.0], "coarse": [0.0, 12.0]}


def test_differs_on_mixed_kinds():
    assert differs(1, "1", 0.0)
    assert not differs(True, True, 0.0)
    assert differs((1.0,), (1.0, 2.0), 0.0)


def test_backlog_keeps_the_newest_events_and_counts_the_rest():
    backlog = Backlog(event_limit=3)
    overflowed = [backlog.queue_event("e", b"%d" % n) for n in range(5)]
    assert overflowed == [False, False, False, True, True]
    backlog.hold_sample(("set", 0), "d", b"old")
    backlog.hold_sample(("set", 0), "d", b"new")
    backlog.keep("s", b"offline")
    backlog.keep("s", b"online")
    held = backlog.take_held()
    assert held.events == [("e", b"2"), ("e", b"3"), ("e", b"4")]
    assert held.samples == [("d", b"new")]
    assert held.dropped == 2
    assert backlog.retained == {"s": b"online"}  # retained values stay for the next connect
    assert backlog.take_held() == ([], [], 0)
    assert backlog.dropped_total == 2


def test_backlog_memory_is_bounded_whatever_comes():
    """A long outage with a flood of events and samples: the memory held
    stays that of the limits, not of what came."""
    backlog = Backlog(event_limit=100)
    payload = b"x" * 100
    for n in range(1000):
        backlog.queue_event("t/events/Frame", payload)
        backlog.hold_sample(("set", n % 4), "t/data", payload)
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        for n in range(20000):
            backlog.queue_event("t/events/Frame", payload + b"%d" % n)
            backlog.hold_sample(("set", n % 4), "t/data", payload + b"%d" % n)
            backlog.keep("t/data/altitude", b"%d" % n)
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert backlog.held_events == 100 and backlog.held_samples == 4
    assert after - before < 64 * 1024
    assert backlog.dropped_total == 20900


def test_a_bridge_behind_publishes_the_values_of_the_newest_samples_only():
    from types import SimpleNamespace

    import simwire
    from simwire.bridge.runner import newest_samples

    def sample(request_id, value):
        request = SimpleNamespace(request_id=request_id)
        return simwire.Data(request=request, object_id=1, entry=1, count=1, values=(value,))

    items = [
        sample(1, 1.0),
        sample(2, 5.0),
        simwire.Event(subscription=None, name="Frame", data=7),
        sample(1, 2.0),
        sample(1, 3.0),
        simwire.Quit(),
    ]
    assert newest_samples(items) == {1, 4}
    assert newest_samples([]) == set()


def test_outbox_at_qos_0_keeps_the_latest_value_of_each_topic_in_its_place():
    from simwire.bridge.outbox import Outbox

    outbox = Outbox(latest_wins=True, limit=10, event_limit=2)
    outbox.put("a", "t/a", b"1", True)
    outbox.put("b", "t/b", b"1", True)
    assert outbox.put("a", "t/a", b"2", True)  # replaced, counted
    for n in range(3):
        outbox.put(None, "t/events/E", b"%d" % n, False)
    assert not outbox.full  # QoS 0 never holds the caller
    taken = [outbox.take() for _ in range(len(outbox))]
    assert taken == [
        (None, "t/events/E", b"1", False),
        (None, "t/events/E", b"2", False),
        ("a", "t/a", b"2", True),
        ("b", "t/b", b"1", True),
    ]
    assert (outbox.replaced, outbox.events_dropped) == (1, 1)


def test_outbox_at_qos_1_keeps_order_and_says_when_full():
    from simwire.bridge.outbox import Outbox

    outbox = Outbox(latest_wins=False, limit=3, event_limit=2)
    for n in range(3):
        assert not outbox.full
        outbox.put("a", "t/a", b"%d" % n, True)
    assert outbox.full
    first = outbox.take()
    outbox.put_back(first)
    assert [m[2] for m in outbox.take_all()] == [b"0", b"1", b"2"]
    assert outbox.replaced == 0 and len(outbox) == 0


def test_outbox_memory_is_bounded_by_its_topics_under_a_flood():
    from simwire.bridge.outbox import Outbox

    outbox = Outbox(latest_wins=True, limit=10, event_limit=100)
    for n in range(2000):
        outbox.put(n % 50, "t/%d" % (n % 50), b"x" * 100, True)
        outbox.put(None, "t/events/E", b"x" * 100, False)
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        for n in range(50000):
            outbox.put(n % 50, "t/%d" % (n % 50), b"y" * 100, True)
            outbox.put(None, "t/events/E", b"y" * 100, False)
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(outbox) == 150
    assert after - before < 64 * 1024
