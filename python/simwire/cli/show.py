"""Values as ``watch`` and ``events`` print them."""

import math
from typing import Any

from .datums import DatumArg


def value_text(value: Any) -> str:
    """A value in few characters: floats with up to 6 decimals, text as it is."""
    if isinstance(value, float):
        if not math.isfinite(value):
            return str(value)
        text = "%.6f" % value
        text = text.rstrip("0")
        return text + "0" if text.endswith(".") else text
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace")
    return str(value)


def with_unit(datum: DatumArg, value: Any) -> str:
    """The value and its unit: ``1200.5 feet``."""
    text = value_text(value)
    return "%s %s" % (text, datum.unit) if datum.unit and not isinstance(value, str) else text
