"""Read a contract, given as Python rows or as any table, into the engine's events batch.

A contract is a list of events, one row each::

    (track, time, op, quantity, unit)

- ``track``: the name of the leg or account the event books into (str), or
  None for no track.
- ``time``: milliseconds since 1970-01-01 UTC (int), a ``datetime`` (naive
  ones are taken as UTC), a ``date`` (midnight UTC), a NumPy ``datetime64``,
  or None for no time.
- ``op``: ``"+"`` (add), ``">"`` (keep the larger), ``"<"`` (keep the
  smaller), any other text (the name of a condition), or None (no op).
- ``quantity``: a real number (int, float or a NumPy number).
- ``unit``: what the event is worth: a track name, an asset name, a phrase,
  a snapper or one of its outputs (str), or None for no unit.

`events(data, tracks=None)` accepts such rows, a pyarrow RecordBatch, Table
or RecordBatchReader, a pandas DataFrame, and any object with
``__arrow_c_stream__`` or ``__arrow_c_array__`` (polars, duckdb, arro3,
nanoarrow), and returns a pyarrow RecordBatch with exactly the engine's
schema:

=========  =====================================  ==========================================
column     accepted                               produced
=========  =====================================  ==========================================
track      utf8, large_string, string_view, or a  dictionary<int64, utf8>, one entry per name
op         dictionary of any integer key width
unit       over such strings; nulls stay nulls
time       timestamp of any unit and zone,        timestamp[ms, tz=UTC]
           date32, date64, int64 milliseconds
quantity   any integer, float or decimal type     float64
=========  =====================================  ==========================================

Columns are found by name; other columns are dropped. Chunks and batches are
combined into one batch; nothing is dropped. Everything is done with pyarrow
compute, column by column: no Python loop runs over the rows of a table.
Rows whose fields all have the plain types (str or None, int, float) are
turned into columns by pyarrow in one pass per column; other rows fall back
to a check of each field, which also names the first bad row and field.

`mirvon.timetable` keeps the older, low-level row helper `events_batch` and
its inverse `to_rows`, both built on this module.
"""

from __future__ import annotations

import datetime as _dt
import numbers
import operator
from typing import TYPE_CHECKING, Any, Callable, Iterable, NamedTuple, Optional, Sequence, TypeAlias, Union, cast

import pyarrow as pa
import pyarrow.compute as pc

import _mirvon

if TYPE_CHECKING:
    import numpy as np

#: Milliseconds in the engine's 365-day year.
MS_PER_YEAR: int = _mirvon.__ms_per_year

#: pyarrow's arrays and columns of any element type (generic only to the type checker).
Array: TypeAlias = "pa.Array[Any]"
Column: TypeAlias = "pa.ChunkedArray[Any]"
Dictionary: TypeAlias = "pa.DictionaryArray[Any, Any]"

Time = Union[int, _dt.datetime, _dt.date, "np.datetime64[Any]", None]

_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


class Event(NamedTuple):
    """One row of a contract: the track it books into, when, how, how much, and of what."""

    track: Optional[str]
    time: Time
    op: Optional[str]
    quantity: float
    unit: Optional[str]


def _datetime64_millis(time: Any) -> Optional[int]:
    # Imported lazily: plain callers of this module should not pay for NumPy
    # unless they pass a datetime64.
    import numpy as np

    if np.isnat(time):
        return None
    return int(time.astype("datetime64[ms]").astype(np.int64))


def to_millis(time: Time) -> Optional[int]:
    """Milliseconds since 1970-01-01 UTC; naive datetimes are taken as UTC.

    Sub-millisecond parts of a datetime are dropped (rounded toward the past).
    """
    if time is None:
        return None
    if isinstance(time, bool):
        raise TypeError("time must be an int of milliseconds, a datetime or a date, not bool")
    if isinstance(time, int):
        return time
    if isinstance(time, _dt.datetime):
        if time.tzinfo is None:
            time = time.replace(tzinfo=_dt.timezone.utc)
        delta = time - _EPOCH
        return (delta.days * 86_400 + delta.seconds) * 1000 + delta.microseconds // 1000
    if isinstance(time, _dt.date):
        return to_millis(_dt.datetime(time.year, time.month, time.day))
    if type(time).__name__ == "datetime64":
        return _datetime64_millis(time)
    if isinstance(time, numbers.Integral):
        # NumPy integers and other exact integer types.
        return operator.index(time)
    if isinstance(time, float):
        raise TypeError(
            "time must be an int of milliseconds, a datetime or a date, not float "
            "(convert with int(...) if the value is a whole number of milliseconds)"
        )
    raise TypeError(
        f"time must be an int of milliseconds, a datetime or a date, not {type(time).__name__}"
    )


def _has_sub_millisecond_part(time: Any) -> bool:
    if isinstance(time, _dt.datetime):
        return time.microsecond % 1000 != 0
    if type(time).__name__ == "datetime64":
        import numpy as np

        return not np.isnat(time) and time.astype("datetime64[ms]") != time
    return False


def _row(i: int, row: Any) -> Event:
    if isinstance(row, Event):
        return row
    if isinstance(row, (str, bytes)) or not hasattr(row, "__len__"):
        raise TypeError(
            f"row {i}: expected a sequence of 5 fields (track, time, op, quantity, unit), "
            f"not {type(row).__name__}"
        )
    if len(row) != 5:
        raise ValueError(
            f"row {i}: expected 5 fields (track, time, op, quantity, unit), got {len(row)}"
        )
    return Event(*row)


def _time(i: int, time: Any, exact: bool) -> Optional[int]:
    try:
        ms = to_millis(time)
    except TypeError as exc:
        raise TypeError(f"row {i}: {exc}") from None
    if ms is not None and not _INT64_MIN <= ms <= _INT64_MAX:
        raise ValueError(f"row {i}: time {ms} ms is outside the signed 64-bit range")
    if exact and _has_sub_millisecond_part(time):
        # Rounding would move the event, and with it a cashflow, silently.
        raise ValueError(f"row {i}: time {time!r} has a sub-millisecond part; the engine counts whole milliseconds")
    return ms


def _quantity(i: int, quantity: Any) -> float:
    # Text would convert silently through float(); a quantity must be a number.
    if isinstance(quantity, (str, bytes, bool)) or quantity is None:
        raise TypeError(f"row {i}: quantity must be a number, not {type(quantity).__name__}")
    try:
        return float(quantity)
    except OverflowError:
        raise ValueError(f"row {i}: quantity is too large for a 64-bit float") from None
    except (TypeError, ValueError):
        raise TypeError(f"row {i}: quantity must be a number, not {type(quantity).__name__}") from None


def _text(column: str) -> Callable[[int, Any], Optional[str]]:
    def check(i: int, value: Any) -> Optional[str]:
        if value is not None and not isinstance(value, str):
            raise TypeError(f"row {i}: {column} must be a str or None, not {type(value).__name__}")
        return value

    return check


_PLAIN_TEXT: set[type] = {str, type(None)}
_PLAIN_TIME: set[type] = {int, type(None)}
_PLAIN_QUANTITY: set[type] = {float, int}
_PLAIN_ROW: set[type] = {tuple, list, Event}


def _column(values: Sequence[Any], plain: set[type], arrow_type: pa.DataType, check: Callable[[int, Any], Any]) -> Any:
    if set(map(type, values)) <= plain:
        try:
            return pa.array(values, arrow_type)
        except (OverflowError, pa.ArrowInvalid):
            pass  # out of range: the check below says which row
    return pa.array([check(i, value) for i, value in enumerate(values)], arrow_type)


def rows_table(rows: Iterable[Any], *, exact_times: bool = True) -> pa.Table:
    """The five columns of `rows`: texts as utf8, times as int64 milliseconds, quantities as float64.

    Rows keep their order. Raises TypeError or ValueError naming the row and
    the field for a row that is not a 5-field sequence, a time that is not an
    int of milliseconds, a datetime or a date (or, with `exact_times`, has a
    sub-millisecond part), a quantity that is not a number, or a track, op or
    unit that is neither a str nor None.
    """
    if isinstance(rows, (str, bytes)) or not hasattr(rows, "__iter__"):
        raise TypeError(
            "events must be a table (pyarrow, polars, duckdb, pandas, or any object with "
            f"__arrow_c_stream__ or __arrow_c_array__) or an iterable of rows, not {type(rows).__name__}"
        )
    rows = rows if isinstance(rows, list) else list(rows)
    if not (set(map(type, rows)) <= _PLAIN_ROW and set(map(len, rows)) <= {5}):
        rows = [_row(i, row) for i, row in enumerate(rows)]
    # One pass per field; zip(*rows) would take a million-argument call.
    track, time, op, quantity, unit = (list(map(operator.itemgetter(k), rows)) for k in range(5))
    return pa.table(
        {
            # Checked in this order so that the first error is the one a reader of the rows meets first.
            "time": _column(time, _PLAIN_TIME, pa.int64(), lambda i, t: _time(i, t, exact_times)),
            "quantity": _column(quantity, _PLAIN_QUANTITY, pa.float64(), _quantity),
            "track": _column(track, _PLAIN_TEXT, pa.string(), _text("track")),
            "op": _column(op, _PLAIN_TEXT, pa.string(), _text("op")),
            "unit": _column(unit, _PLAIN_TEXT, pa.string(), _text("unit")),
        }
    )


# --- times in messages ---------------------------------------------------------------


def iso_time(ms: int) -> str:
    """A time in milliseconds since the epoch as an ISO 8601 UTC text, for messages."""
    try:
        moment = _EPOCH + _dt.timedelta(milliseconds=int(ms))
    except OverflowError:
        return f"{ms} ms"  # beyond the calendar's years 1 to 9999
    return moment.isoformat(timespec="milliseconds")


def looks_like_seconds(time: int, reference: int) -> bool:
    """Whether `time`, read as seconds, lies far nearer `reference` (milliseconds) than it does as milliseconds."""
    return time != 0 and abs(time * 1000 - reference) < 0.1 * abs(time - reference)


# --- tables -------------------------------------------------------------------------

TEXT_COLUMNS = ("track", "op", "unit")

#: The schema of every batch that `events` returns.
ENGINE_SCHEMA = pa.schema(
    [
        ("track", pa.dictionary(pa.int64(), pa.string())),
        ("time", pa.timestamp("ms", tz="UTC")),
        ("op", pa.dictionary(pa.int64(), pa.string())),
        ("quantity", pa.float64()),
        ("unit", pa.dictionary(pa.int64(), pa.string())),
    ]
)

#: What each kind of column may be, as the errors say it.
EXPECTED_TYPES = {
    "text": "utf8, large_string or string_view, or a dictionary of them",
    "time": "a timestamp (any unit and zone), date32, date64 or int64 milliseconds",
    "number": "an integer, float or decimal type",
}
_KINDS = {"track": "text", "time": "time", "op": "text", "quantity": "number", "unit": "text"}
_VALUE_PROBLEMS = "the events table has values the engine cannot take:\n"
_MS_PER_UNIT = {"s": 1, "ms": 1, "us": 1000, "ns": 1_000_000}
_UNIT_NAMES = {"s": "seconds", "ms": "milliseconds", "us": "microseconds", "ns": "nanoseconds"}
_MS_PER_DAY = 86_400_000


def _is_text(arrow_type: pa.DataType) -> bool:
    return pa.types.is_string(arrow_type) or pa.types.is_large_string(arrow_type) or pa.types.is_string_view(arrow_type)


def column_fits(kind: str, arrow_type: pa.DataType) -> bool:
    """Whether a column of `arrow_type` can be read as a column of `kind` ("text", "time" or "number")."""
    if kind == "text":
        if pa.types.is_dictionary(arrow_type):
            return pa.types.is_integer(arrow_type.index_type) and _is_text(arrow_type.value_type)
        return _is_text(arrow_type)
    if kind == "time":
        return (
            pa.types.is_timestamp(arrow_type)
            or pa.types.is_date32(arrow_type)
            or pa.types.is_date64(arrow_type)
            or arrow_type == pa.int64()
        )
    return pa.types.is_integer(arrow_type) or pa.types.is_floating(arrow_type) or pa.types.is_decimal(arrow_type)


def as_table(data: Any) -> Optional[pa.Table]:
    """`data` as a pyarrow Table, or None when it is not a table (Python rows, for instance)."""
    if isinstance(data, pa.Table):
        return data
    if isinstance(data, pa.RecordBatch):
        return pa.Table.from_batches([data])
    if isinstance(data, pa.RecordBatchReader):
        return data.read_all()
    if type(data).__module__.partition(".")[0] == "pandas" and hasattr(data, "columns"):
        # The index is the frame's row labels, not an event column.
        return pa.Table.from_pandas(data, preserve_index=False)
    if hasattr(data, "__arrow_c_stream__"):
        return pa.table(data)
    if hasattr(data, "__arrow_c_array__"):
        return pa.Table.from_batches([pa.record_batch(data)])
    return None


def column_problems(table: pa.Table, kinds: dict[str, str]) -> list[str]:
    """One line per column of `kinds` (name -> kind) that is missing or of a type outside its kind."""
    problems = []
    for name, kind in kinds.items():
        if name not in table.schema.names:
            problems.append(f"  '{name}': missing; expected {EXPECTED_TYPES[kind]}")
        elif not column_fits(kind, column(table, name).type):
            problems.append(f"  '{name}': found {column(table, name).type}; expected {EXPECTED_TYPES[kind]}")
    return problems


def column(table: pa.Table, name: str) -> Column:
    """The first column of that name (a name may occur twice)."""
    return table.column(table.schema.names.index(name))


def dictionary_column(batch: pa.RecordBatch, name: str) -> Dictionary:
    """A text column ("track", "op" or "unit") of a batch with the engine's schema, which makes it a dictionary."""
    # pyarrow's stubs type every column of a batch as a plain Array, whatever its type.
    return cast(Dictionary, batch.column(name))


def _first_row(mask: Any) -> int:
    return int(pc.index(mask, True).as_py())


def _time_text(column: Column, raw: Column, row: int, unit: str) -> str:
    """Row `row` of a time column as the error shows it: its date where it has one, else its number and unit."""
    try:
        return str(column[row])
    except (OverflowError, ValueError):
        # Beyond the calendar's years 1 to 9999: the date cannot be shown, the number can.
        return f"{raw[row].as_py()} {_UNIT_NAMES[unit]}"


def millis(column: Column, name: str) -> tuple[Optional[Array], Optional[str]]:
    """An int64 array of milliseconds since the epoch for a time column, or the reason it has none.

    The column's type has been checked with `column_fits`. A value with a
    sub-millisecond part is refused rather than rounded: rounding would move
    an event silently.
    """
    arrow_type = column.type
    if pa.types.is_date32(arrow_type):
        days = pc.cast(pc.cast(column, pa.int32()), pa.int64())
        return pc.multiply(days, _MS_PER_DAY).combine_chunks(), None
    raw: Any = pc.cast(column, pa.int64())
    unit = arrow_type.unit if pa.types.is_timestamp(arrow_type) else "ms"
    if unit == "s":
        try:
            return pc.multiply_checked(raw, 1000).combine_chunks(), None
        except pa.ArrowInvalid:
            limit = (2**63 - 1) // 1000
            row = _first_row(pc.or_(pc.greater(raw, pa.scalar(limit)), pc.less(raw, pa.scalar(-limit))))
            return None, (
                f"  '{name}': row {row} ({_time_text(column, raw, row, unit)}) is outside the range of "
                "int64 milliseconds the engine counts in"
            )
    per_ms = _MS_PER_UNIT[unit]
    if per_ms == 1:
        return raw.combine_chunks(), None
    whole = pc.divide(raw, per_ms)
    partial = pc.not_equal(pc.multiply(whole, per_ms), raw)
    if pc.any(partial).as_py():
        row = _first_row(partial)
        return None, f"  '{name}': row {row} ({_time_text(column, raw, row, unit)}) has a sub-millisecond part"
    return whole.combine_chunks(), None


def _utf8(texts: Any) -> Any:
    # A cast to the type a column already has would still copy it.
    return texts if texts.type == pa.string() else pc.cast(texts, pa.string())


class KeyOutsideDictionary(ValueError):
    """A dictionary column's key that its own chunk's dictionary does not have."""


def _check_keys(chunk: Dictionary, chunk_number: int, first_row: int) -> None:
    keys = chunk.indices
    bounds = pc.min_max(keys)  # one pass; nulls are left out
    low, high = bounds["min"].as_py(), bounds["max"].as_py()
    if low is not None and (low < 0 or high >= len(chunk.dictionary)):
        outside = pc.or_(pc.less(keys, pa.scalar(0)), pc.greater_equal(keys, pa.scalar(len(chunk.dictionary))))
        at = _first_row(outside)
        raise KeyOutsideDictionary(
            f"a dictionary key lies outside its dictionary: row {first_row + at} has key {keys[at].as_py()}, "
            f"but its chunk ({chunk_number}) has a dictionary of length {len(chunk.dictionary)}"
        )


def text_keys(column: Column) -> tuple[Array, Array]:
    """(keys, names) with names unique and in order of first appearance; null rows keep null keys.

    Raises KeyOutsideDictionary (a ValueError) for a key outside its own
    chunk's dictionary.
    """
    if not pa.types.is_dictionary(column.type):
        encoded: Any = pc.dictionary_encode(_utf8(column).combine_chunks())
        return encoded.indices, encoded.dictionary
    # Work on the keys: the names are few, the rows many. Each chunk's keys
    # are checked against its own dictionary first: once the dictionaries are
    # merged, a key beyond its own would read a neighbour's name. Then each
    # chunk's dictionary is merged with the others into unique names ...
    offsets, dictionaries, keys, rows_before = 0, [], [], 0
    chunk: Any
    for number, chunk in enumerate(column.chunks):
        _check_keys(chunk, number, rows_before)
        rows_before += len(chunk)
        dictionaries.append(_utf8(chunk.dictionary))
        keys.append(pc.add(pc.cast(chunk.indices, pa.int64()), offsets))
        offsets += len(chunk.dictionary)
    merged: Any = pc.dictionary_encode(pa.concat_arrays(dictionaries) if dictionaries else pa.array([], pa.string()))
    # ... then every row's key is mapped to its name's number, and the
    # numbers are renumbered by first appearance.
    rows = pc.take(merged.indices, pa.chunked_array(keys, pa.int64()).combine_chunks()) if keys else pa.array([], pa.int32())
    renumbered: Any = pc.dictionary_encode(rows)
    return renumbered.indices, pc.take(merged.dictionary, renumbered.dictionary)


def _track_names(tracks: Optional[Iterable[str]]) -> list[str]:
    if tracks is None:
        return []
    if isinstance(tracks, str):
        raise TypeError("tracks must be a list of track names, not a str")
    names: list[str] = []
    for name in tracks:
        if not isinstance(name, str):
            raise TypeError(f"tracks must hold str names, not {type(name).__name__}")
        if name in names:
            raise ValueError(f"tracks lists {name!r} twice; each track name has one number")
        names.append(name)
    return names


def _listed_first(keys: Array, names: Array, listed: list[str], must_occur: bool) -> tuple[Array, Array]:
    """keys and names renumbered so that the `listed` names come first, in their order."""
    first = pa.array(listed, pa.string())
    if must_occur:
        absent = first.filter(pc.invert(pc.is_in(first, value_set=names))).to_pylist()
        if absent:
            raise ValueError(
                "tracks lists " + ", ".join(map(repr, absent)) + ", which no event books into"
            )
    order = pa.concat_arrays([first, names.filter(pc.invert(pc.is_in(names, value_set=first)))])
    return pc.take(pc.index_in(names, value_set=order), keys), order


def _null_quantities(quantity: Array) -> list[str]:
    # The engine reads a quantity without looking at its validity: a null
    # would be priced as whatever its slot holds.
    if not quantity.null_count:
        return []
    return [f"  'quantity': row {_first_row(pc.is_null(quantity))} is null; every event needs a quantity"]


def _refuse_null_quantities(quantity: Array) -> None:
    problems = _null_quantities(quantity)
    if problems:
        raise ValueError(_VALUE_PROBLEMS + "\n".join(problems))


def _is_engine_batch(table: pa.Table) -> bool:
    """Whether the five columns already have the engine's types, in one chunk each."""
    for field in ENGINE_SCHEMA:
        if field.name not in table.schema.names:
            return False
        found = column(table, field.name)
        if found.num_chunks > 1:
            return False
        if pa.types.is_timestamp(field.type):
            if not (pa.types.is_timestamp(found.type) and found.type.unit == "ms"):
                return False
        elif found.type != field.type:
            return False
    return True


def _engine_columns(table: pa.Table) -> pa.RecordBatch:
    columns = [column(table, name).combine_chunks() for name in ENGINE_SCHEMA.names]
    columns[1] = columns[1].cast(ENGINE_SCHEMA.field("time").type)
    return pa.RecordBatch.from_arrays(columns, schema=ENGINE_SCHEMA)


def engine_batch(
    data: Any, tracks: Optional[Iterable[str]] = None, *, tracks_must_occur: bool = True, exact_times: bool = True
) -> pa.RecordBatch:
    """The body of `events`; `events_batch` keeps its older rules through the two switches."""
    listed = _track_names(tracks)
    table = as_table(data)
    if table is None:
        table = rows_table(data, exact_times=exact_times)
    if not listed and _is_engine_batch(table):
        # Already the engine's batch (from `events`, or built by hand for the
        # engine): its track numbering is kept, so that `events` of its own
        # result prices the same. The engine checks keys and null names itself.
        batch = _engine_columns(table)
        _refuse_null_quantities(batch.column("quantity"))
        return batch
    problems = column_problems(table, _KINDS)
    if problems:
        raise TypeError("the events table does not fit the engine's columns:\n" + "\n".join(problems))

    columns: dict[str, Array] = {}
    time, problem = millis(column(table, "time"), "time")
    problems += [problem] if problem else []
    if time is not None:
        columns["time"] = time.cast(ENGINE_SCHEMA.field("time").type)
    given = column(table, "quantity")
    if given.type != pa.float64():
        given = pc.cast(given, pa.float64(), safe=False)  # a 2**53 or wider integer rounds, as float() would
    quantity = given.combine_chunks()
    problems += _null_quantities(quantity)
    columns["quantity"] = quantity
    for name in TEXT_COLUMNS:
        try:
            keys, names = text_keys(column(table, name))
        except KeyOutsideDictionary as exc:
            problems.append(f"  '{name}': {exc}")
            continue
        if name == "track" and listed:
            keys, names = _listed_first(keys, names, listed, tracks_must_occur)
        columns[name] = pa.DictionaryArray.from_arrays(pc.cast(keys, pa.int64()), names)
    if problems:
        raise ValueError(_VALUE_PROBLEMS + "\n".join(problems))
    return pa.RecordBatch.from_arrays([columns[name] for name in ENGINE_SCHEMA.names], schema=ENGINE_SCHEMA)


def events(data: Any, tracks: Optional[Iterable[str]] = None) -> pa.RecordBatch:
    """The engine's events record batch for a contract given as any table or as Python rows.

    `data`: Python rows of (track, time, op, quantity, unit); a pyarrow
    RecordBatch, Table or RecordBatchReader; a pandas DataFrame; or any object
    with ``__arrow_c_stream__`` or ``__arrow_c_array__`` (polars, duckdb, arro3,
    nanoarrow). The columns "track", "time", "op", "quantity" and "unit" are
    found by name (see the module's table for the types accepted); others are
    dropped. Row order is kept: the engines walk the events in row order.

    Tracks are numbered by first appearance, after the names of `tracks`,
    which come first in their order: track 0, whose present value is the
    price, is ``tracks[0]`` when given, else the track of the first row that
    has one. A dictionary's own order is not kept, except in a batch that
    already has exactly the engine's types (one that `events` returned, or
    one built by hand for `_mirvon`): without `tracks` such a batch is used as
    it is. Every name in `tracks` must occur.

    Raises TypeError listing every column that is missing or of a type
    outside those accepted, and ValueError listing every column whose values
    the engine cannot take (a time with a sub-millisecond part, a null
    quantity, a dictionary key outside its dictionary). Python rows are
    checked row by row instead, and the error names the row and the field.
    """
    return engine_batch(data, tracks)


__all__ = [
    "Array",
    "Column",
    "Dictionary",
    "ENGINE_SCHEMA",
    "EXPECTED_TYPES",
    "Event",
    "KeyOutsideDictionary",
    "MS_PER_YEAR",
    "Time",
    "as_table",
    "column",
    "column_fits",
    "column_problems",
    "dictionary_column",
    "engine_batch",
    "events",
    "iso_time",
    "looks_like_seconds",
    "millis",
    "rows_table",
    "text_keys",
    "to_millis",
]
