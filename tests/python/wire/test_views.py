"""Reading messages through the typed views, against hand-built messages."""

import gc
import re
import struct

import pytest

import simwire
from simwire import DATA_REQUEST_FLAG, EXCEPTION, RECV_ID
from simwire.standin import messages

from support.wire import receive_message


@pytest.fixture
def transport():
    """The views do not depend on the transport: the pipe is enough."""
    return "pipe"


def deliver(session, data):
    session.connection.send(data)
    return receive_message(session.sim)


OPEN_FIELDS = [
    "dwApplicationVersionMajor",
    "dwApplicationVersionMinor",
    "dwApplicationBuildMajor",
    "dwApplicationBuildMinor",
    "dwServerVersionMajor",
    "dwServerVersionMinor",
    "dwServerBuildMajor",
    "dwServerBuildMinor",
]


def test_open_reply_through_msg_and_msgopen(session):
    assert session.open_reply.as_open().szApplicationName == "SimWire stand-in"

    message = deliver(
        session,
        messages.open_reply(
            "Stand-in Sim", (1, 2, 3, 4), (5, 6, 7, 0xFFFFFFFF), host_id=0, version=4
        ),
    )
    base = message.as_base()
    assert (base.dwSize, base.dwVersion, base.dwID) == (308, 4, 2)
    assert base.dwID == RECV_ID.OPEN and isinstance(base.dwID, int)
    opened = message.as_open()
    assert opened.szApplicationName == "Stand-in Sim"
    assert [getattr(opened, name) for name in OPEN_FIELDS] == [1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFF]


@pytest.mark.parametrize(
    "field, name",
    [
        (b"abc\0garbage", "abc"),
        (b"x" * 256, "x" * 256),  # no NUL in the field: all 256 bytes
        ("Simulátor 名前".encode(), "Simulátor 名前"),
        (b"", ""),
    ],
    ids=["cut-at-nul", "no-nul", "utf8", "empty"],
)
def test_application_name_ends_at_the_first_nul_within_its_field(session, field, name):
    message = deliver(session, messages.open_reply(field))
    assert message.as_open().szApplicationName == name


def test_application_name_that_is_not_utf8_raises_unicode_decode_error(session):
    message = deliver(session, messages.open_reply(b"ok \xff\xfe\0"))
    with pytest.raises(UnicodeDecodeError):
        message.as_open().szApplicationName
    assert message.as_open().dwServerVersionMajor == 11  # the rest still reads


def test_exception_event_and_object_data_views(session):
    failure = deliver(
        session, messages.exception_message(EXCEPTION.NAME_UNRECOGNIZED, send_id=4, index=2)
    ).as_exception()
    assert (failure.dwException, failure.dwSendID, failure.dwIndex) == (7, 4, 2)
    assert failure.dwException == EXCEPTION.NAME_UNRECOGNIZED

    event = deliver(
        session, messages.event_message(event_id=3, data=0xFFFFFFFF, group_id=0xFFFFFFFE)
    ).as_event()
    assert (event.uGroupID, event.uEventID, event.dwData) == (0xFFFFFFFE, 3, 0xFFFFFFFF)

    value = struct.pack("<d", 1234.5)
    message = deliver(
        session,
        messages.simobject_data(
            request_id=1,
            object_id=0,
            define_id=7,
            values=value,
            flags=DATA_REQUEST_FLAG.CHANGED,
            entry_number=2,
            out_of=3,
        ),
    )
    assert message.as_base().dwSize == 48
    data = message.as_simobject_data()
    assert (
        data.dwRequestID,
        data.dwObjectID,
        data.dwDefineID,
        data.dwFlags,
        data.dwentrynumber,
        data.dwoutof,
    ) == (1, 0, 7, 1, 2, 3)
    assert data.get_bytes(8) == value
    assert data.get_bytes(4) == value[:4]
    assert data.get_bytes(0) == b""
    assert type(data.get_bytes(8)) is bytes


def test_object_data_by_type_is_read_with_the_same_view(session):
    values = struct.pack("<ii", -1, 2)
    message = deliver(session, messages.simobject_data(5, 9, 7, values=values, by_type=True))
    assert message.as_base().dwID == RECV_ID.SIMOBJECT_DATA_BYTYPE
    assert struct.unpack("<ii", message.as_simobject_data().get_bytes(8)) == (-1, 2)


def test_wrong_view_within_the_message_reads_the_bytes_at_its_offsets(session):
    message = deliver(session, messages.event_message(event_id=3, data=9, group_id=1))
    failure = message.as_exception()
    assert (failure.dwException, failure.dwSendID, failure.dwIndex) == (1, 3, 9)
    data = message.as_simobject_data()
    assert (data.dwRequestID, data.dwObjectID, data.dwDefineID) == (1, 3, 9)


def beyond(field, size):
    return pytest.raises(
        ValueError, match=re.escape("%s lies beyond the %d-byte message" % (field, size))
    )


def test_reads_beyond_the_message_are_refused(session):
    event = deliver(session, messages.event_message(event_id=3))  # 24 bytes
    opened = event.as_open()
    for name in ["szApplicationName"] + OPEN_FIELDS:
        with beyond("MsgOpen." + name, 24):
            getattr(opened, name)
    data = event.as_simobject_data()
    for name in ["dwFlags", "dwentrynumber", "dwoutof"]:
        with beyond("MsgSimobjectData." + name, 24):
            getattr(data, name)
    assert data.get_bytes(0) == b""
    with pytest.raises(ValueError, match=r"get_bytes\(1\) asks for more than the 0 value bytes"):
        data.get_bytes(1)

    header_only = deliver(session, messages.message(RECV_ID.NULL))  # 12 bytes
    with beyond("MsgEvent.uGroupID", 12):
        header_only.as_event().uGroupID
    with beyond("MsgException.dwIndex", 12):
        header_only.as_exception().dwIndex


def test_fields_at_the_end_of_a_short_message(session):
    full = messages.open_reply("short")
    # 300 bytes: the last version word is in, the host id is not.
    cut = deliver(session, messages.message(RECV_ID.OPEN, full[12:300])).as_open()
    assert cut.dwServerBuildMinor == 3 and cut.szApplicationName == "short"
    # 296 bytes: the last version word is the first one out.
    shorter = deliver(session, messages.message(RECV_ID.OPEN, full[12:296])).as_open()
    assert shorter.dwServerBuildMajor == 62651
    with beyond("MsgOpen.dwServerBuildMinor", 296):
        shorter.dwServerBuildMinor
    # 267 bytes: the name field lacks its last byte, even though its NUL is in.
    with beyond("MsgOpen.szApplicationName", 267):
        deliver(session, messages.message(RECV_ID.OPEN, full[12:267])).as_open().szApplicationName

    data = deliver(session, messages.simobject_data(1, 2, 3, values=b"12345678"))
    with pytest.raises(ValueError, match=r"more than the 8 value bytes of the 48-byte message"):
        data.as_simobject_data().get_bytes(9)


@pytest.mark.parametrize("count", [-1, 1.0, "8", None, 2**64])
def test_get_bytes_refuses_counts_that_are_not_sizes(session, count):
    data = deliver(session, messages.simobject_data(1, 2, 3, values=b"12345678"))
    with pytest.raises(TypeError):
        data.as_simobject_data().get_bytes(count)


@pytest.mark.parametrize(
    "call",
    [
        lambda message: message.as_base(1),
        lambda message: message.as_simobject_data(view=1),
        lambda message: message.as_simobject_data().get_bytes(),
        lambda message: message.as_simobject_data().get_bytes(8, 8),
        lambda message: message.as_simobject_data().get_bytes(count=8),
    ],
    ids=["argument-to-view", "keyword-to-view", "no-count", "two-counts", "count-as-keyword"],
)
def test_view_calls_of_the_wrong_shape_are_refused(session, call):
    message = deliver(session, messages.simobject_data(1, 2, 3, values=b"12345678"))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(message)


def test_views_outlive_their_message_and_sim(session):
    message = deliver(session, messages.simobject_data(1, 2, 3, values=b"abcdefgh"))
    data = message.as_simobject_data()
    base = message.as_base()
    del message
    session.sim = None
    gc.collect()
    assert session.connection.wait_client_closed(), "the Sim was not freed"
    assert data.get_bytes(8) == b"abcdefgh"
    assert (base.dwSize, base.dwID) == (48, RECV_ID.SIMOBJECT_DATA)


def test_views_are_read_only_and_show_only_their_own_fields(session):
    base = session.open_reply.as_base()
    with pytest.raises(AttributeError):
        base.dwSize = 1
    assert base.dwSize == 308
    assert not hasattr(session.open_reply.as_open(), "dwID")
    assert not hasattr(base, "szApplicationName")


@pytest.mark.parametrize(
    "cls",
    [
        simwire.Message,
        simwire.Msg,
        simwire.MsgOpen,
        simwire.MsgException,
        simwire.MsgEvent,
        simwire.MsgSimobjectData,
    ],
)
def test_messages_and_views_cannot_be_made_from_python(cls):
    with pytest.raises(TypeError, match="No constructor defined!"):
        cls()
