"""How the client library reads the values of its configuration section, so
that ``doctor`` can tell a value that takes effect from one that is ignored,
wraps around or is raised to a least value, and name the value that counts.

The rules follow the library's reader (``src/client/config.cpp`` and the TCP
port check of ``src/client/connectors.cpp``); the tests hold them to what the
library reports through ``places``.
"""

from typing import List, Optional

from simwire.protocol_tables import MAX_REQUEST_SIZE

from .places import PROTOCOL_PIPE, PROTOCOLS, Places

#: The least a send queue may be limited to: the largest request fits.
LEAST_SEND_QUEUE_SIZE = MAX_REQUEST_SIZE
LARGEST_PORT = 65535
UINT32_LIMIT = 1 << 32

# The blanks that the reader skips around a number, as atoi does.
_BLANKS = " \t\n\v\f\r"
_DIGITS = "0123456789"


#: Digits beyond which a number is not converted exactly (Python refuses
#: to convert more than 4,300 at all, and a value can be 32 KiB long).
_EXACT_DIGITS = 40


def whole(digits: str) -> int:
    """The number a string of decimal digits says. One too long to hold
    stands in as a number of the same remainder modulo 2**32 that is past
    every 32-bit value, as everything here needs of it."""
    significant = digits.lstrip("0")
    if len(significant) <= _EXACT_DIGITS:
        return int(significant or "0")
    remainder = 0
    for start in range(0, len(significant), _EXACT_DIGITS):
        chunk = significant[start : start + _EXACT_DIGITS]
        remainder = (remainder * 10 ** len(chunk) + int(chunk)) % UINT32_LIMIT
    return UINT32_LIMIT + remainder


def leading_number(text: str) -> Optional[int]:
    """The number at the start of ``text`` as atoi finds it: blanks, an
    optional sign, decimal digits; anything after them is not looked at.
    None when there are no digits."""
    rest = text.lstrip(_BLANKS)
    sign = -1 if rest[:1] == "-" else 1
    if rest[:1] in ("-", "+"):
        rest = rest[1:]
    digits = ""
    for char in rest:
        if char not in _DIGITS:
            break
        digits += char
    return sign * whole(digits) if digits else None


def read_number(text: str) -> int:
    """A value as the reader takes it: its leading number (0 without one)
    wrapped around to 32 bits, unsigned, as the byte counts use it."""
    return (leading_number(text) or 0) % UINT32_LIMIT


def is_plain_number(text: str) -> bool:
    """Whether ``text`` is only a number: an optional sign and decimal digits,
    blanks around them allowed."""
    rest = text.strip(_BLANKS)
    rest = rest[1:] if rest[:1] in ("-", "+") else rest
    return bool(rest) and all(char in _DIGITS for char in rest)


def plain_count(text: str) -> Optional[int]:
    """The number that ``text`` says when it is only decimal digits (blanks
    around them allowed) of at most 32 bits; None otherwise."""
    digits = text.strip(_BLANKS)
    if not digits or any(char not in _DIGITS for char in digits):
        return None
    value = whole(digits)
    return value if value < UINT32_LIMIT else None


def is_tcp_port(text: str) -> bool:
    """Whether the client takes ``text`` as a TCP port: decimal digits only,
    from 1 to 65535. Anything else makes it skip that TCP attempt."""
    return bool(text) and all(char in _DIGITS for char in text) and 0 < whole(text) <= LARGEST_PORT


def uses_tcp(places: Places) -> bool:
    """Whether the Port setting is a TCP port (rather than the pipe's name)."""
    return places.protocol != PROTOCOL_PIPE


def value_notes(key: str, value: str, places: Places) -> List[str]:
    """What the client makes of ``key=value`` when it is not simply that
    value: ignored, wrapped around or raised, with the value that counts."""
    name = key.lower()
    setting = "%s=%s" % (key, value)
    if name == "protocol":
        if value and value.lower() not in [p.lower() for p in PROTOCOLS]:
            return ["%s is ignored: it takes %s" % (setting, ", ".join(PROTOCOLS))]
    elif name == "port":
        if value and uses_tcp(places) and not is_tcp_port(value):
            return [
                "%s is ignored: it is no TCP port (a number from 1 to %d), so the client "
                "skips TCP there" % (setting, LARGEST_PORT)
            ]
    elif name == "maxreceivesize":
        return _max_receive_size_notes(setting, value, places.max_receive_size)
    elif name == "disablenagle":
        if value and not is_plain_number(value):
            read = read_number(value)
            return [
                "%s is read as %d: Nagle's algorithm stays %s (it takes a number: 0 keeps it "
                "on, any other turns it off)" % (setting, read, "off" if read else "on")
            ]
    elif name == "maxreceivequeuesize":
        count = plain_count(value)
        if value and not count:
            return [
                "%s is ignored: it takes a number of bytes from 1 to %d"
                % (setting, UINT32_LIMIT - 1)
            ]
    elif name == "maxsendqueuesize":
        count = plain_count(value)
        if value and count is None:
            return [
                "%s is ignored: it takes a number of bytes from %d to %d"
                % (setting, LEAST_SEND_QUEUE_SIZE, UINT32_LIMIT - 1)
            ]
        if count is not None and count < LEAST_SEND_QUEUE_SIZE:
            return [
                "%s counts as %d, the least a send queue can be limited to"
                % (setting, LEAST_SEND_QUEUE_SIZE)
            ]
    return []


def _max_receive_size_notes(setting: str, value: str, in_effect: int) -> List[str]:
    exact = leading_number(value)
    if not value:
        return []
    if exact is None:
        return ["%s is ignored: it is no number of bytes" % setting]
    read = exact % UINT32_LIMIT
    parts = []
    if exact != read:
        parts.append(
            "wraps around to %d (it takes a number of bytes up to %d)" % (read, UINT32_LIMIT - 1)
        )
    elif not is_plain_number(value):
        parts.append("is read as %d" % read)
    if read < in_effect:
        parts.append(
            "is ignored: a file can only raise the largest message, and it is %d bytes" % in_effect
        )
    return ["%s %s" % (setting, ", and ".join(parts))] if parts else []


def wrapped_max_receive_size(places: Places) -> Optional[str]:
    """The ``MaxReceiveSize=...`` setting whose wrapped value is the largest
    message in effect, if one is."""
    for config in places.files:
        for key, value in config.entries:
            if (
                key.lower() == "maxreceivesize"
                and read_number(value) == places.max_receive_size
                and leading_number(value) != places.max_receive_size
            ):
                return "%s=%s" % (key, value)
    return None
