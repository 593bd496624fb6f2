"""The high-level client's public surface: every public name has a docstring,
and help() shows real parameter names."""

import inspect

import pytest

import simwire
import simwire.aio
from simwire import status

NEW_NAMES = [
    "connect",
    "Client",
    "DataSet",
    "Datum",
    "Request",
    "Subscription",
    "Opened",
    "Data",
    "Event",
    "Refused",
    "Quit",
    "Raw",
    "Reconnected",
    "Item",
    "Error",
    "StatusError",
    "NoSimulator",
    "ConnectTimeout",
    "NoConfigurationSection",
    "ConnectionLost",
    "ClientClosed",
    "OpenReport",
    "Attempt",
]


def public_members(owner):
    for name, member in vars(owner).items():
        if not name.startswith("_") and (
            inspect.isfunction(member) or isinstance(member, property)
        ):
            yield name, member


@pytest.mark.parametrize("name", NEW_NAMES)
def test_every_public_name_and_method_has_a_docstring(name):
    thing = getattr(simwire, name)
    assert name in simwire.__all__
    if name == "Item":
        return  # a Union alias
    assert inspect.getdoc(thing)
    if inspect.isclass(thing):
        for member_name, member in public_members(thing):
            assert inspect.getdoc(member), "%s.%s" % (name, member_name)


def test_the_asyncio_client_is_documented_and_its_waits_are_coroutines():
    assert inspect.getdoc(simwire.aio.connect) and inspect.getdoc(simwire.aio.AsyncClient)
    for name, member in public_members(simwire.aio.AsyncClient):
        assert inspect.getdoc(member), name
    for name in ("receive", "close"):
        assert inspect.iscoroutinefunction(getattr(simwire.aio.AsyncClient, name))


def test_signatures_show_the_real_parameter_names():
    assert list(inspect.signature(simwire.connect).parameters) == [
        "name",
        "config_index",
        "reconnect",
        "timeout",
        "wait",
        "backoff",
    ]
    assert list(inspect.signature(simwire.Client.request).parameters) == [
        "self",
        "data_set",
        "object_id",
        "period",
        "changed",
    ]
    assert list(inspect.signature(simwire.aio.connect).parameters) == [
        "name",
        "config_index",
        "reconnect",
        "timeout",
        "wait",
        "backoff",
    ]


@pytest.mark.parametrize(
    "code, name, text",
    [
        (
            status.PIPE_BROKEN,
            "STATUS_PIPE_BROKEN",
            "the simulator closed the pipe: reconnect when the simulator is back, or let the"
            " `reconnect` option do it (0xC000014B STATUS_PIPE_BROKEN)",
        ),
        (
            status.E_FAIL,
            "E_FAIL",
            "unspecified failure: run `simwire doctor` to see every place a simulator was"
            " looked for and why each failed (0x80004005 E_FAIL)",
        ),
        # The unsigned form names the same code.
        (
            status.CONNECTION_RESET & 0xFFFFFFFF,
            "STATUS_CONNECTION_RESET",
            "the simulator reset the connection: reconnect, and if it repeats, check the"
            " network between the two machines (0xC000020D STATUS_CONNECTION_RESET)",
        ),
        (0x12345678, "0x12345678", "an unknown result code (0x12345678)"),
    ],
)
def test_status_codes_by_name(code, name, text):
    # What happened and what to do lead; the code and its name follow in
    # parentheses, word for word as the C and C++ APIs say it.
    assert status.name(code) == name
    assert status.describe(code) == text


def test_every_known_code_says_what_happened_and_what_to_do():
    texts = simwire._connection.status_texts
    assert texts, "the native module gives no status texts"
    for short, (full, meaning, advice) in texts.items():
        code = simwire._connection.status_codes[short]
        described = status.describe(code)
        # One colon parts the meaning from the advice, and the advice shows
        # no keyword argument: it is the one C and C++ users read too.
        assert ":" not in meaning and ":" not in advice and "=" not in advice, full
        assert described.startswith("%s: %s (" % (meaning, advice)), described
        assert described.endswith(" (0x%08X %s)" % (code & 0xFFFFFFFF, full)), described


def test_every_status_name_stands_for_its_code_of_the_table():
    # Each public name is the code of the table's entry of that name, the
    # unsigned form of a code finds the same name, and every code has a meaning.
    short = {
        name: name.split("_", 1)[1] if name.startswith(("STATUS_", "ERROR_")) else name
        for name in status.CODES
    }
    for name, code in status.CODES.items():
        assert getattr(status, short[name]) == code
        assert status.name(code) == status.name(code & 0xFFFFFFFF) == name
        assert not status.describe(code).startswith(" (")


def test_every_code_of_the_library_has_its_name_in_simwire_status():
    native = simwire._connection.status_codes
    assert native, "the native module gives no status codes"
    for short, code in native.items():
        assert getattr(status, short) == code
    assert sorted(status.CODES.values()) == sorted(native.values())
