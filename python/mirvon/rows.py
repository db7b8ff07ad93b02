"""The old name of `mirvon.event_input`, kept so that imports by it keep working; they warn.

Import from `mirvon.event_input` instead.
"""

from __future__ import annotations

import warnings
from typing import Any

from mirvon import event_input

_NAMES = ('Event', 'Time', 'rows_table', 'to_millis')


def __getattr__(name: str) -> Any:
    if name not in _NAMES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    warnings.warn(f"mirvon.rows.{name} is now mirvon.event_input.{name}", DeprecationWarning, stacklevel=2)
    return getattr(event_input, name)
