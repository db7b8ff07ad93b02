"""The old name of `mirvon.event_input`, kept so that imports by it keep working; they warn.

Import from `mirvon.event_input` instead.
"""

from __future__ import annotations

import warnings
from typing import Any

from mirvon import event_input

_NAMES = ('ENGINE_SCHEMA', 'EXPECTED_TYPES', 'KeyOutsideDictionary', 'as_table', 'column', 'column_fits', 'column_problems', 'dictionary_column', 'engine_batch', 'events', 'millis', 'text_keys', 'Array', 'Column', 'Dictionary', 'TEXT_COLUMNS')


def __getattr__(name: str) -> Any:
    if name not in _NAMES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    warnings.warn(f"mirvon.tables.{name} is now mirvon.event_input.{name}", DeprecationWarning, stacklevel=2)
    return getattr(event_input, name)
