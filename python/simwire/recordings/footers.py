"""The footers of a Parquet recording that is written a row group at a time
and stays readable after every group, even when its recorder is killed.

A Parquet file is found from its end: the footer (the file's metadata, its
length in 4 bytes, ``PAR1``) lists the row groups by their offsets in the
file, and a reader reads nothing else. So the recorder appends each row
group and then a footer that lists every group so far, and never overwrites
a byte: a recorder killed while it writes a group leaves the footer before
it whole, and ``last_complete`` finds that footer from the end.

Each group is written by a writer of its own into memory, whose offsets
count from the start of that memory; ``moved`` turns them into offsets in
the file (the writers keep their own count of what they wrote, so a sink
that reports its place in the file is not asked).
"""

import mmap
import os
import struct
from typing import Any, Dict, List, Optional, Tuple, Union

MAGIC = b"PAR1"
#: A footer's end: its length (4 bytes, little-endian) and the magic.
TAIL = 8

# The metadata is in Thrift's compact encoding. The fields that hold an offset
# in the file, by the structure that holds them; a nested table is a field
# that holds (a list of) that structure.
_OFFSET = "offset"
Plan = Dict[int, Union[str, "Plan"]]
_COLUMN_META: Plan = {
    9: _OFFSET,  # data_page_offset
    10: _OFFSET,  # index_page_offset
    11: _OFFSET,  # dictionary_page_offset
    14: _OFFSET,  # bloom_filter_offset
}
_COLUMN_CHUNK: Plan = {
    2: _OFFSET,  # file_offset
    3: _COLUMN_META,  # meta_data
    # offset_index_offset and column_index_offset point at page indexes whose
    # own page offsets a move of the footer would leave wrong: refused below.
}
_PAGE_INDEXES = (4, 6)
_ROW_GROUP: Plan = {1: _COLUMN_CHUNK, 5: _OFFSET}  # columns, file_offset
_FILE: Plan = {4: _ROW_GROUP}  # row_groups

_TRUE, _FALSE, _BYTE, _I16, _I32, _I64, _DOUBLE, _BINARY = 1, 2, 3, 4, 5, 6, 7, 8
_LIST, _SET, _MAP, _STRUCT = 9, 10, 11, 12

#: A cut file is searched from its end for at most this many magics and
#: tries to read at most this many of them as a footer: a file made of
#: little else ends the search rather than keeping it going.
SEARCH_MAGICS = 100000
SEARCH_TRIES = 64


def split(written: bytes) -> Tuple[bytes, bytes]:
    """A whole Parquet file as one writer wrote it: (what lies between the
    leading magic and the footer, the footer's metadata)."""
    if len(written) < 2 * len(MAGIC) + 4 or written[:4] != MAGIC or written[-4:] != MAGIC:
        raise ValueError("not a whole Parquet file")
    (length,) = struct.unpack("<I", written[-TAIL:-4])
    end = len(written) - TAIL
    if length > end - len(MAGIC):
        raise ValueError("a footer longer than its file")
    return written[len(MAGIC) : end - length], written[end - length : end]


def tail(metadata: bytes) -> bytes:
    """The footer of ``metadata``, as it ends a file."""
    return metadata + struct.pack("<I", len(metadata)) + MAGIC


def moved(metadata: bytes, delta: int) -> bytes:
    """The file metadata with every offset in the file moved by ``delta``
    (an offset of 0 says "none" and stays 0)."""
    out = bytearray()
    end = _struct(metadata, 0, out, _FILE, delta)
    if end != len(metadata):
        raise ValueError("bytes after the file metadata")
    return bytes(out)


def _varint(data: bytes, pos: int) -> Tuple[int, int]:
    result = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        if byte < 0x80:
            return result, pos
        shift += 7
        if shift > 63:
            raise ValueError("a number longer than 64 bits")


def _put_varint(number: int, out: bytearray) -> None:
    while number >= 0x80:
        out.append((number & 0x7F) | 0x80)
        number >>= 7
    out.append(number)


def _struct(data: bytes, pos: int, out: bytearray, plan: Plan, delta: int) -> int:
    field = 0
    while True:
        head = data[pos]
        if head == 0:
            out.append(0)
            return pos + 1
        start = pos
        pos += 1
        kind = head & 0x0F
        if head >> 4:
            field += head >> 4
        else:
            number, pos = _varint(data, pos)
            field = (number >> 1) ^ -(number & 1)
        if plan is _COLUMN_CHUNK and field in _PAGE_INDEXES:
            raise ValueError("page indexes cannot be moved")
        out += data[start:pos]
        pos = _value(data, pos, kind, out, plan.get(field), delta)


def _value(data: bytes, pos: int, kind: int, out: bytearray, plan: Any, delta: int) -> int:
    """Copies one value, moving it when ``plan`` says it is an offset."""
    start = pos
    if kind in (_TRUE, _FALSE):
        return pos  # a field's boolean is in its header
    if kind == _BYTE:
        pos += 1
    elif kind in (_I16, _I32, _I64):
        number, pos = _varint(data, pos)
        if plan == _OFFSET:
            if kind != _I64:
                raise ValueError("an offset that is not a 64-bit number")
            offset = (number >> 1) ^ -(number & 1)
            if offset:
                offset += delta
            _put_varint((offset << 1) ^ (offset >> 63), out)
            return pos
    elif kind == _DOUBLE:
        pos += 8
    elif kind == _BINARY:
        length, pos = _varint(data, pos)
        pos += length
    elif kind in (_LIST, _SET):
        head = data[pos]
        pos += 1
        count, element = head >> 4, head & 0x0F
        if count == 15:
            count, pos = _varint(data, pos)
        out += data[start:pos]
        for _ in range(count):
            if element in (_TRUE, _FALSE):
                out.append(data[pos])
                pos += 1
            else:
                pos = _value(data, pos, element, out, plan, delta)
        return pos
    elif kind == _MAP:
        count, pos = _varint(data, pos)
        if count:
            kinds = data[pos]
            pos += 1
            out += data[start:pos]
            for _ in range(count):
                pos = _value(data, pos, kinds >> 4, out, None, delta)
                pos = _value(data, pos, kinds & 0x0F, out, None, delta)
            return pos
    elif kind == _STRUCT:
        return _struct(data, pos, out, plan if isinstance(plan, dict) else {}, delta)
    else:
        raise ValueError("no Thrift type %d" % kind)
    if pos > len(data):
        raise ValueError("the metadata ends inside a value")
    out += data[start:pos]
    return pos


def last_complete(pa: Any, path: str) -> Optional[Tuple[Any, int]]:
    """The metadata of the last complete footer of a file whose end is no
    footer (its recorder was killed while writing a row group), and how many
    bytes of the file it ends; None when there is none.

    A footer counts when it reads and every column chunk it lists lies
    between the file's leading magic and the footer itself.
    """
    with open(path, "rb") as file:
        size = os.fstat(file.fileno()).st_size
        if size < len(MAGIC) + TAIL:
            return None
        view = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
        try:
            if view[:4] != MAGIC:
                return None
            return _search(pa, view, size)
        finally:
            view.close()


def _search(pa: Any, view: "mmap.mmap", size: int) -> Optional[Tuple[Any, int]]:
    end = size
    tries = 0
    for _ in range(SEARCH_MAGICS):
        magic = view.rfind(MAGIC, len(MAGIC) + 4, end)
        if magic < 0:
            return None
        # The next magic may overlap this one (PAR1PAR1 holds three).
        end = magic + len(MAGIC) - 1
        (length,) = struct.unpack("<I", view[magic - 4 : magic])
        start = magic - 4 - length
        if length == 0 or start < len(MAGIC):
            continue
        tries += 1
        if tries > SEARCH_TRIES:
            return None
        # The metadata is read from a copy that begins with a magic, as a
        # file would; the reader is given its own copy's bytes alone.
        footer = MAGIC + view[start : magic + len(MAGIC)]
        try:
            metadata = pa.parquet.read_metadata(pa.BufferReader(footer))
        except (pa.ArrowException, OSError, ValueError):
            continue
        if _within(metadata, start):
            return metadata, magic + len(MAGIC)
    return None


def _within(metadata: Any, end: int) -> bool:
    """Whether every column chunk lies between the leading magic and ``end``."""
    chunks: List[Tuple[int, int]] = []
    for group in range(metadata.num_row_groups):
        row_group = metadata.row_group(group)
        for column in range(row_group.num_columns):
            chunk = row_group.column(column)
            first = chunk.data_page_offset
            if chunk.has_dictionary_page and chunk.dictionary_page_offset:
                first = min(first, chunk.dictionary_page_offset)
            chunks.append((first, first + chunk.total_compressed_size))
    return all(len(MAGIC) <= first <= last <= end for first, last in chunks)
