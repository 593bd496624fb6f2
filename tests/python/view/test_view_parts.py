"""The view's parts on their own: the hub's per-client coalescing, the
reading of a client's commands, and the security checks."""

import asyncio
import json

import pytest

from simwire import DATATYPE
from simwire.view import hub as hub_module
from simwire.view import messages
from simwire.view.hub import Hub
from simwire.view.security import (
    STATUS_FORBIDDEN,
    STATUS_MISDIRECTED,
    STATUS_UNAUTHORIZED,
    Guard,
    is_loopback,
    split_host,
)

LAYOUT = messages.layout(
    [
        messages.layout_datum("altitude", "ALTITUDE", "feet", "FLOAT64", "ok", ""),
        messages.layout_datum("title", "TITLE", None, "STRING64", "ok", ""),
    ],
    [],
)


def run(coroutine):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coroutine)
    finally:
        loop.close()


def decoded(texts):
    return [json.loads(text) for text in texts]


class TestHub:
    def test_a_new_client_gets_the_greeting_then_everything_known(self):
        async def scenario():
            hub = Hub(messages.hello("test", False, "SIM_FRAME"))
            hub.set_state(messages.state("connected", "stand-in 1.0", "connected", False, 1.0))
            hub.set_layout(LAYOUT)
            hub.publish_values(2.0, {"altitude": 100.0})
            hub.publish_values(3.0, {"title": "Trainer"})
            hub.publish_event(3.5, "Takeoff", 0)
            return decoded(hub.subscribe().take())

        got = run(scenario())
        assert [m["type"] for m in got] == ["hello", "state", "layout", "values", "event"]
        assert got[3] == {
            "type": "values",
            "time": 3.0,
            "values": {"altitude": 100.0, "title": "Trainer"},
        }
        assert got[4]["name"] == "Takeoff"

    def test_a_client_that_does_not_take_holds_one_values_message_and_bounded_events(self):
        async def scenario():
            hub = Hub(messages.hello("test", False, "SIM_FRAME"))
            hub.set_layout(LAYOUT)
            slow, fast = hub.subscribe(), hub.subscribe()
            slow.take()
            fast.take()
            fast_values = 0
            for number in range(10000):
                hub.publish_values(float(number), {"altitude": float(number)})
                if number % 7 == 0:
                    hub.publish_values(float(number), {"title": "t%d" % number})
                fast_values += sum(1 for m in decoded(fast.take()) if m["type"] == "values")
            for number in range(hub_module.EVENT_QUEUE + 40):
                hub.publish_event(1.0, "Second", number)
            return slow.pending, decoded(slow.take()), fast_values

        pending, got, fast_values = run(scenario())
        # The one that took every time got every frame; the other got the latest.
        assert fast_values == 10000
        assert pending == 1 + 1 + hub_module.EVENT_QUEUE  # overflow, events, values
        assert got[0] == {"type": "overflow", "dropped_events": 40}
        events = [m for m in got if m["type"] == "event"]
        assert [m["data"] for m in events] == list(range(40, hub_module.EVENT_QUEUE + 40))
        assert got[-1] == {
            "type": "values",
            "time": 9999.0,
            "values": {"altitude": 9999.0, "title": "t9996"},
        }

    def test_error_replies_past_the_queue_are_counted_in_the_overflow(self):
        async def scenario():
            hub = Hub(messages.hello("test", False, "SIM_FRAME"))
            client = hub.subscribe()
            client.take()
            for number in range(hub_module.REPLY_QUEUE + 8):
                client.reply(messages.error("bad %d" % number))
            hub.publish_event(1.0, "Second", 0)
            return client.pending, decoded(client.take())

        pending, got = run(scenario())
        assert pending == hub_module.REPLY_QUEUE + 2  # the replies, the overflow, the event
        errors = [m["error"] for m in got if m["type"] == "error"]
        assert errors == ["bad %d" % n for n in range(8, hub_module.REPLY_QUEUE + 8)]
        assert {"type": "overflow", "dropped_events": 0, "dropped_errors": 8} in got

    def test_every_state_change_reaches_a_client_the_latest_layout_alone(self):
        async def scenario():
            hub = Hub(messages.hello("test", False, "SIM_FRAME"))
            client = hub.subscribe()
            client.take()
            for name in ["connected", "lost", "connected"]:
                hub.set_state(messages.state(name, "sim", name, None, 1.0))
            hub.set_layout(messages.layout([], []))
            hub.set_layout(LAYOUT)
            for number in range(hub_module.STATE_QUEUE + 5):
                hub.set_state(messages.state("lost", "sim", str(number), None, 1.0))
            return decoded(client.take()), decoded(hub.subscribe().take())

        got, fresh = run(scenario())
        states = [m for m in got if m["type"] == "state"]
        # Bounded: the oldest go, the latest stays.
        assert len(states) == hub_module.STATE_QUEUE
        assert states[-1]["detail"] == str(hub_module.STATE_QUEUE + 4)
        assert [m for m in got if m["type"] == "layout"] == [LAYOUT]
        assert [m["detail"] for m in fresh if m["type"] == "state"] == [
            str(hub_module.STATE_QUEUE + 4)
        ]

    def test_a_loss_and_the_reconnect_within_one_take_both_arrive(self):
        async def scenario():
            hub = Hub(messages.hello("test", False, "SIM_FRAME"))
            client = hub.subscribe()
            client.take()
            for name in ["lost", "connected"]:
                hub.set_state(messages.state(name, "sim", name, None, 1.0))
            return decoded(client.take())

        assert [m["state"] for m in run(scenario())] == ["lost", "connected"]

    def test_values_of_datums_no_longer_shown_are_not_sent(self):
        async def scenario():
            hub = Hub(messages.hello("test", False, "SIM_FRAME"))
            hub.set_layout(LAYOUT)
            client = hub.subscribe()
            client.take()
            hub.publish_values(1.0, {"altitude": 1.0, "title": "x", "unknown": 5})
            hub.set_layout(messages.layout([LAYOUT["datums"][0]], []))
            return decoded(client.take()), decoded(hub.subscribe().take())

        pending, fresh = run(scenario())
        assert [m["type"] for m in pending] == ["layout", "values"]
        assert pending[1]["values"] == {"altitude": 1.0}
        assert [m["values"] for m in fresh if m["type"] == "values"] == [{"altitude": 1.0}]

    @pytest.mark.parametrize(
        "value, sent",
        [(float("nan"), None), (float("inf"), None), (b"caf\xe9", "caf\\xe9"), (7, 7)],
    )
    def test_values_json_cannot_carry_are_made_plain(self, value, sent):
        async def scenario():
            hub = Hub(messages.hello("test", False, "SIM_FRAME"))
            hub.set_layout(LAYOUT)
            client = hub.subscribe()
            client.take()
            hub.publish_values(1.0, {"title": value})
            return decoded(client.take())

        assert run(scenario())[0]["values"] == {"title": sent}

    def test_a_closed_subscriber_ends_its_sender(self):
        async def scenario():
            hub = Hub(messages.hello("test", False, "SIM_FRAME"))
            client = hub.subscribe()
            client.take()
            waiting = asyncio.ensure_future(client.next_messages())
            await asyncio.sleep(0.01)
            client.close()
            return await asyncio.wait_for(waiting, 5), hub.subscribers

        assert run(scenario()) == ([], 0)


class TestCommands:
    def test_an_add_with_its_defaults_and_in_full(self):
        assert messages.parse_command('{"type": "add", "name": " ALTITUDE "}') == messages.Add(
            "ALTITUDE", None, DATATYPE.FLOAT64
        )
        assert messages.parse_command(
            '{"type": "add", "name": "TITLE", "unit": "", "datatype": "string64"}'
        ) == messages.Add("TITLE", None, DATATYPE.STRING64)
        assert messages.parse_command('{"type": "remove", "key": "altitude"}') == messages.Remove(
            "altitude"
        )

    @pytest.mark.parametrize(
        "text, error",
        [
            ("{not json", "not JSON"),
            (b'{"type": "add"}', "not binary messages"),
            ("[1, 2]", "a command is a JSON object, not a list"),
            ('"add"', "a command is a JSON object"),
            ('{"name": "X"}', "unknown command type null"),
            ('{"type": "fly"}', "unknown command type 'fly'"),
            ('{"type": 3}', "unknown command type a number"),
            ('{"type": "add"}', "add: missing name"),
            ('{"type": "add", "name": "X", "colour": "red"}', "add: unknown field colour"),
            ('{"type": "add", "name": 5}', "'name' must be text, not a number"),
            ('{"type": "add", "name": "X", "unit": []}', "'unit' must be text, not a list"),
            ('{"type": "add", "name": "  "}', "the name is empty"),
            ('{"type": "add", "name": "X", "datatype": "STRINGV"}', "unknown datatype 'STRINGV'"),
            ('{"type": "add", "name": "X\\u0000Y"}', "NUL"),
            ('{"type": "add", "name": "%s"}' % ("A" * 300), "at most 255 fit"),
            ('{"type": "remove", "key": null}', "'key' must be text, not null"),
            ('{"type": "add", "name": "%s"}' % ("A" * 5000), "longer than the 4096 allowed"),
            ('{"type": "add", "name": "\\ud800"}', "surrogates not allowed"),
        ],
    )
    def test_what_is_not_a_command_says_why(self, text, error):
        with pytest.raises(messages.BadMessage) as raised:
            messages.parse_command(text)
        assert error in str(raised.value)


class TestSecurity:
    @pytest.mark.parametrize(
        "host, loopback",
        [
            ("127.0.0.1", True),
            ("127.1.2.3", True),
            ("localhost", True),
            ("::1", True),
            ("[::1]", True),
            ("0.0.0.0", False),
            ("::", False),
            ("192.168.1.5", False),
            ("example.org", False),
        ],
    )
    def test_loopback(self, host, loopback):
        assert is_loopback(host) is loopback

    @pytest.mark.parametrize(
        "header, parsed",
        [
            ("127.0.0.1:8730", ("127.0.0.1", 8730)),
            ("LocalHost:1", ("localhost", 1)),
            ("[::1]:8730", ("::1", 8730)),
            ("example.org", ("example.org", 80)),
            ("::1:8730", None),
            ("[::1", None),
            ("[example]:80", None),
            ("a:99999", None),
            ("a:x", None),
            ("a b:80", None),
            ("evil.org@127.0.0.1:80", None),
            ("", None),
        ],
    )
    def test_host_headers_are_read_strictly(self, header, parsed):
        assert split_host(header) == parsed

    @pytest.mark.parametrize(
        "bind, header, allowed",
        [
            ("127.0.0.1", "127.0.0.1:8730", True),
            ("127.0.0.1", "localhost:8730", True),
            ("127.0.0.1", "127.0.0.1:8731", False),  # another port
            ("127.0.0.1", "rebound.example:8730", False),  # a name that resolves here
            ("127.0.0.1", "192.168.1.5:8730", False),
            ("127.0.0.1", "[::1]:8730", False),
            ("::1", "[::1]:8730", True),
            ("localhost", "[::1]:8730", True),
            ("0.0.0.0", "192.168.1.5:8730", True),  # any address reaching the wildcard
            ("0.0.0.0", "myhost:8730", True),  # the machine's own name
            ("0.0.0.0", "rebound.example:8730", False),
            ("192.168.1.5", "192.168.1.5:8730", True),
            ("192.168.1.5", "myhost.lan:8730", True),
        ],
    )
    def test_the_host_header_must_name_this_server(self, bind, header, allowed):
        guard = Guard(bind, 8730, None, names=["myhost", "myhost.lan"])
        refusal = guard.check_host(header)
        assert (refusal is None) is allowed
        if refusal is not None:
            assert refusal.status == STATUS_MISDIRECTED
            assert header[:10] in refusal.reason

    @pytest.mark.parametrize(
        "origin, allowed",
        [
            (None, True),  # a program, not a browser
            ("http://127.0.0.1:8730", True),
            ("HTTP://127.0.0.1:8730", True),
            ("http://127.0.0.1:8731", False),
            ("https://127.0.0.1:8730", False),
            ("http://evil.example", False),
            ("null", False),
        ],
    )
    def test_a_websocket_origin_must_be_this_server(self, origin, allowed):
        refusal = Guard("127.0.0.1", 8730, None).check_origin(origin, "127.0.0.1:8730")
        assert (refusal is None) is allowed
        if refusal is not None:
            assert refusal.status == STATUS_FORBIDDEN

    @pytest.mark.parametrize(
        "given, status",
        [
            ([None, None], STATUS_UNAUTHORIZED),
            (["", None], STATUS_UNAUTHORIZED),
            (["wrong", None], STATUS_FORBIDDEN),
            (["secret-token-1x", None], STATUS_FORBIDDEN),  # a longer one
            (["secret-token-1", None], None),
            ([None, "secret-token-1"], None),  # the page's cookie
            (["wrong", "secret-token-1"], None),
            (["\udcff", None], STATUS_FORBIDDEN),  # not encodable: refused, no crash
        ],
    )
    def test_beyond_loopback_every_request_needs_the_token(self, given, status):
        refusal = Guard("0.0.0.0", 8730, "secret-token-1").check_token(given)
        assert (None if refusal is None else refusal.status) == status

    def test_on_loopback_no_token_is_asked(self):
        assert Guard("127.0.0.1", 8730, None).check_token([None]) is None
