"""Notes that say what to do about an engine error, added to the exception without changing its type or text.

The engine names an event by its row and its own rendering of the track
(``Track(0)``) and the time; a user thinks of the track's name and of a
date. `explain` adds both (``add_note``), and a hint for the mistakes that
new users make most: an op that is not an operation (the engine reads it as
a condition and looks its name up as an asset), times or "PRICING_TS" in
seconds, a curve that ends before an event, a curve given as a list.
"""

from __future__ import annotations

import re
from typing import Any, Iterator, Optional

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from mirvon.event_input import MS_PER_YEAR, iso_time, looks_like_seconds

OPS = "'+' (add), '>' (keep the larger), '<' (keep the smaller) or the name of a condition in expressions"

_EVENT = re.compile(r"Error at event:\n  #(\d+):")
_UNKNOWN_ASSET = re.compile(r"Asset '(.*)' not found in snaps, expressions, or in dataset\[ASSETS\]")
_OUT_OF_RANGE = re.compile(r"Interpolation out of range at time (-?[0-9]+(?:\.[0-9]+)?)")
_LIST_CURVE = ("got a 'list'", "'list' object cannot be converted to 'tuple'")


def _texts(batch: pa.RecordBatch, name: str) -> list[Optional[str]]:
    column: Any = batch.column(name)
    values: list[Optional[str]] = column.dictionary.to_pylist() if pa.types.is_dictionary(column.type) else []
    return values


def _event_note(message: str, batch: pa.RecordBatch) -> Optional[str]:
    found = _EVENT.search(message)
    if found is None or int(found.group(1)) >= batch.num_rows:
        return None
    row = int(found.group(1))
    track = batch.column("track")[row].as_py()
    time = batch.column("time").cast(pa.int64())[row].as_py()
    when = "no time" if time is None else iso_time(time)
    return f"at row {row}: track {track!r}, time {when}"


def _unknown_op(message: str, batch: pa.RecordBatch, expressions: Optional[dict[str, Any]]) -> Optional[str]:
    found = _UNKNOWN_ASSET.search(message)
    if found is None or found.group(1) not in _texts(batch, "op") or found.group(1) in (expressions or {}):
        return None
    return f"hint: {found.group(1)!r} is not an op; ops are {OPS}"


def _time_range(batch: pa.RecordBatch) -> Optional[tuple[int, int]]:
    times = batch.column("time").cast(pa.int64())
    low, high = pc.min(times).as_py(), pc.max(times).as_py()
    return None if low is None else (int(low), int(high))


def _seconds(batch: pa.RecordBatch, dataset: Optional[dict[str, Any]]) -> Iterator[str]:
    pricing_ts = (dataset or {}).get("PRICING_TS")
    span = _time_range(batch)
    if span is None or isinstance(pricing_ts, bool) or not isinstance(pricing_ts, int):
        return
    low, high = span
    if high < pricing_ts and looks_like_seconds(high, pricing_ts):
        yield (
            f"hint: the event times look like seconds ({high} as milliseconds is {iso_time(high)}, as seconds "
            f"{iso_time(high * 1000)}); give milliseconds (x1000), datetimes or a timestamp column"
        )
    if pricing_ts < low and looks_like_seconds(pricing_ts, low):
        yield (
            f"hint: PRICING_TS looks like seconds ({pricing_ts} as milliseconds is {iso_time(pricing_ts)}, as "
            f"seconds {iso_time(pricing_ts * 1000)}); give milliseconds (x1000) or a datetime"
        )


def _curves(dataset: Optional[dict[str, Any]]) -> dict[Any, Any]:
    assets = (dataset or {}).get("ASSETS")
    return assets if isinstance(assets, dict) else {}


def _short_curves(message: str, dataset: Optional[dict[str, Any]]) -> Optional[str]:
    found = _OUT_OF_RANGE.search(message)
    if found is None:
        return None
    years = float(found.group(1))
    short = []
    for name, entry in _curves(dataset).items():
        curve = entry[1] if isinstance(entry, tuple) and len(entry) > 1 else None
        if isinstance(curve, np.ndarray) and curve.ndim == 2 and curve.shape[0] and curve[-1, 0] < years:
            short.append(f"{name!r} (ends at {curve[-1, 0]:g})")
    if not short:
        return None
    pricing_ts = (dataset or {}).get("PRICING_TS")
    when = ""
    if isinstance(pricing_ts, int) and abs(years) < 10_000:
        when = f", {iso_time(pricing_ts + round(years * MS_PER_YEAR))}"
    return f"hint: extend the curve of {', '.join(short)} to at least {years:g} years after PRICING_TS{when}"


def _list_curves(message: str, dataset: Optional[dict[str, Any]]) -> Optional[str]:
    if not any(text in message for text in _LIST_CURVE):
        return None
    lists = [
        repr(name)
        for name, entry in _curves(dataset).items()
        if isinstance(entry, list) or (isinstance(entry, tuple) and len(entry) > 1 and isinstance(entry[1], list))
    ]
    if not lists:
        return None
    return (
        f"hint: ASSETS {', '.join(lists)} holds a list; give each asset as a tuple (type, 2-d float64 NumPy "
        "array), e.g. ('ZERO_RATES', np.array([[0.0, 0.05], [30.0, 0.05]]))"
    )


def explain(
    error: BaseException,
    batch: pa.RecordBatch,
    dataset: Optional[dict[str, Any]] = None,
    expressions: Optional[dict[str, Any]] = None,
) -> None:
    """Add notes to an engine error raised while running `batch`: the event's row, track and time, and hints."""
    message = str(error)
    try:
        notes = [
            _event_note(message, batch),
            _unknown_op(message, batch, expressions),
            *_seconds(batch, dataset),
            _short_curves(message, dataset),
            _list_curves(message, dataset),
        ]
    except Exception:  # noqa: BLE001 - a note is a courtesy: it must never replace the error it explains
        return
    for note in notes:
        if note is not None:
            _add_note(error, note)


def _add_note(error: BaseException, note: str) -> None:
    if hasattr(error, "add_note"):
        error.add_note(note)
    else:  # Python 3.10 keeps the notes where 3.11 looks for them
        error.__notes__ = [*getattr(error, "__notes__", []), note]


__all__ = ["OPS", "explain"]
