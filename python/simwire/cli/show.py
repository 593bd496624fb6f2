"""Values as ``watch`` and ``events`` print them."""

import math
from typing import Any

from .datums import DatumArg


def value_text(value: Any) -> str:
    """A value in few characters: floats to 7 significant digits (whole
    numbers of 8 digits or more in full), text as it is."""
    if isinstance(value, float):
        if not math.isfinite(value):
            return str(value)
        text = "%.1f" % value if abs(value) >= 1e7 else "%.7g" % value
        return text if "." in text or "e" in text else text + ".0"
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace")
    return str(value)


def with_unit(datum: DatumArg, value: Any) -> str:
    """The value and its unit: ``1200.5 feet``."""
    text = value_text(value)
    return "%s %s" % (text, datum.unit) if datum.unit and not isinstance(value, str) else text
