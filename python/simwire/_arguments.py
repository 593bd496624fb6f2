"""One rule for the arguments of the client's calls: a value of the wrong
type raises ``TypeError``, a value out of range ``ValueError``, and the
message names the argument and what it takes, then the value given."""

import math
import threading
from typing import Any, Optional, Tuple

#: The largest unsigned 32-bit number: ids and object ids take 0 to this.
U32_MAX = 0xFFFFFFFF


def _is_number(value: Any) -> bool:
    # bool is an int to Python, but True seconds is a mistake, not a number.
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def seconds(value: Any, name: str) -> Optional[float]:
    """A time-out: a number of seconds >= 0, or None for no limit. One past
    the longest wait the interpreter can make (``threading.TIMEOUT_MAX``,
    some 292 years), ``inf`` among them, is no limit too."""
    takes = "%s must be a number of seconds >= 0 or None, not %r" % (name, value)
    if value is None:
        return None
    if not _is_number(value):
        raise TypeError(takes)
    if math.isnan(value) or value < 0:
        raise ValueError(takes)
    if value >= threading.TIMEOUT_MAX:
        return None
    return float(value)


def whole_number(value: Any, name: str, low: int, high: int) -> int:
    """An int from ``low`` to ``high``."""
    takes = "%s must be an int from %d to %d, not %r" % (name, low, high, value)
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(takes)
    if not low <= value <= high:
        raise ValueError(takes)
    return int(value)


def backoff(value: Any) -> Tuple[float, float]:
    """A back-off: (first, longest) in seconds, 0 < first <= longest, both
    finite."""
    takes = (
        "backoff must be a pair of numbers of seconds (first, longest) with "
        "0 < first <= longest, not %r" % (value,)
    )
    if not isinstance(value, tuple) or len(value) != 2 or not all(map(_is_number, value)):
        raise TypeError(takes)
    first, longest = float(value[0]), float(value[1])
    if not (0 < first <= longest < math.inf):
        raise ValueError(takes)
    return first, longest
