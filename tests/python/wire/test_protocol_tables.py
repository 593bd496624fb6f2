"""The shared tables of simwire.protocol_tables: value bytes read back as the
stand-in lays them out, and clear errors for what has no layout or is short."""

import pytest

import simwire
from simwire.protocol_tables import (
    EVENT_MESSAGE_SIZE,
    EXCEPTION_MESSAGE_SIZE,
    FIXED_TYPE_NAMES,
    MESSAGE_HEADER_SIZE,
    OPEN_REPLY_SIZE,
    REQUEST_HEADER_SIZE,
    SIMOBJECT_DATA_VALUE_OFFSET,
    DataType,
    ExceptionCode,
    Period,
    RecvId,
    RequestFlag,
    datum_width,
    decode_datum,
    decode_values,
    values_width,
)
from simwire.standin import messages, values

SAMPLES = [
    (DataType.INT32, -7, -7),
    (DataType.INT64, 2**40, 2**40),
    (DataType.FLOAT32, 0.5, 0.5),
    (DataType.FLOAT64, 0.1, 0.1),
    (DataType.STRING8, "abcdefghij", "abcdefg"),
    (DataType.STRING260, "✓ ok", "✓ ok"),
]


def test_values_read_back_as_the_stand_in_lays_them_out():
    types = [datatype for datatype, _, _ in SAMPLES]
    data = b"".join(values.encode(datatype, value) for datatype, value, _ in SAMPLES)
    assert len(data) == values_width(types) == 4 + 8 + 4 + 8 + 8 + 260
    assert decode_values(types, data + b"more") == [read for _, _, read in SAMPLES]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (
            lambda: decode_values([DataType.FLOAT64, DataType.INT32], bytes(11)),
            ValueError,
            "the values end after 11 bytes; the definition needs 12",
        ),
        (lambda: decode_datum(DataType.INT32, bytes(3)), ValueError, "INT32 takes 4 bytes, not 3"),
        (lambda: datum_width(DataType.STRINGV), KeyError, "STRINGV has no fixed layout"),
        (lambda: datum_width(99), KeyError, "99 has no fixed layout"),
    ],
)
def test_what_cannot_be_read_gets_a_clear_error(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_the_fixed_types_are_the_ten_numbers_and_strings():
    assert FIXED_TYPE_NAMES == sorted(
        [
            "INT32",
            "INT64",
            "FLOAT32",
            "FLOAT64",
            "STRING8",
            "STRING32",
            "STRING64",
            "STRING128",
            "STRING256",
            "STRING260",
        ]
    )


@pytest.mark.parametrize(
    "pure, native",
    [
        (RecvId, simwire.RECV_ID),
        (ExceptionCode, simwire.EXCEPTION),
        (Period, simwire.PERIOD),
        (DataType, simwire.DATATYPE),
        (RequestFlag, simwire.DATA_REQUEST_FLAG),
    ],
    ids=lambda enumeration: enumeration.__name__,
)
def test_the_pure_python_enumerations_are_the_native_ones(pure, native):
    assert {name: int(member) for name, member in pure.__members__.items()} == {
        name: int(member) for name, member in native.__members__.items()
    }


def test_the_stand_ins_records_have_the_sizes_of_the_table():
    assert messages.REQUEST_HEADER.size == REQUEST_HEADER_SIZE
    assert messages.MESSAGE_HEADER.size == MESSAGE_HEADER_SIZE
    assert len(messages.open_reply()) == OPEN_REPLY_SIZE
    assert len(messages.exception_message(ExceptionCode.ERROR, 1)) == EXCEPTION_MESSAGE_SIZE
    assert len(messages.event_message(1)) == EVENT_MESSAGE_SIZE
    assert len(messages.simobject_data(1, 0, 1)) == SIMOBJECT_DATA_VALUE_OFFSET
