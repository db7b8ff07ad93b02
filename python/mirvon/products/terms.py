"""Reading a table of trade terms, one row per trade, and collecting what is wrong with it.

Columns are read whole with pyarrow and NumPy. Every problem is noted with
its trade and column, and `Terms.check` raises them all at once in one
ValueError, so a caller fixes a book in one pass.
"""

from __future__ import annotations

from typing import Any, Iterable, Mapping, Optional, Sequence, cast

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from mirvon import event_input
from mirvon.event_input import to_millis
from mirvon.products import calendars as cal, day_numbers
from mirvon.products.day_counts import DAY_COUNTS

_UNITS_PER_DAY = {"s": 86_400, "ms": 86_400_000, "us": 86_400_000_000, "ns": 86_400_000_000_000}
_MS_PER_DAY = 86_400_000
NAT = np.datetime64("NaT", "D")


def read_table(data: Any) -> pa.Table:
    """Any table `mirvon.events` reads, a dict of columns or a list of row dicts, as a pyarrow Table."""
    table = event_input.as_table(data)
    if table is not None:
        return table
    if isinstance(data, Mapping):
        return pa.table(dict(data))
    if isinstance(data, Sequence) and all(isinstance(row, Mapping) for row in data):
        return pa.Table.from_pylist(list(data))
    raise TypeError(f"the terms must be a table or a dict of columns, not {type(data).__name__}")


def _days(column: event_input.Column) -> np.ndarray:
    """Dates of a date, timestamp or ISO text column as datetime64[D]; nulls become NaT."""
    kind = column.type
    if pa.types.is_null(kind):
        return np.full(len(column), NAT)
    if pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_dictionary(kind):
        column = pc.cast(pc.cast(column, pa.string()), pa.date32())
        kind = column.type
    if pa.types.is_timestamp(kind):
        values = pc.cast(column, pa.int64()).to_numpy(zero_copy_only=False)
        days = np.floor_divide(np.nan_to_num(values), _UNITS_PER_DAY[kind.unit]).astype("datetime64[D]")
    elif pa.types.is_date64(kind):
        values = pc.cast(column, pa.int64()).to_numpy(zero_copy_only=False)
        days = np.floor_divide(np.nan_to_num(values), _MS_PER_DAY).astype("datetime64[D]")
    elif pa.types.is_date32(kind):
        days = pc.cast(column, pa.int32()).fill_null(pa.scalar(0, pa.int32())).to_numpy().astype("datetime64[D]")
    else:
        raise TypeError(f"found {kind}; expected a date, a timestamp or ISO date text")
    return np.where(column.is_null().to_numpy(zero_copy_only=False), NAT, days)


def time_ms(after: Any) -> Optional[int]:
    """`after` (a date, datetime, numpy datetime64 or int milliseconds) in milliseconds since the epoch."""
    return to_millis(after)


class Terms:
    """A terms table with its `contract` column, read column by column."""

    def __init__(self, data: Any) -> None:
        self.table = read_table(data)
        self.size = self.table.num_rows
        self._problems: list[tuple[int, str, str]] = []
        self._column_problems: list[str] = []
        if "contract" not in self.table.column_names:
            raise ValueError("the terms have no 'contract' column")
        self.contract = event_input.column(self.table, "contract")
        if pa.types.is_string_view(self.contract.type):
            # Arrow cannot take rows of a string view (polars' strings) yet.
            self.contract = self.contract.cast(pa.string())
        self.flag(self.contract.is_null().to_numpy(zero_copy_only=False), "contract", "is null")
        # Rows of one contract are priced together: two trades under one id
        # would share a track, and an exercise would choose for both at once.
        ids = self.contract.combine_chunks().dictionary_encode().indices.to_numpy(zero_copy_only=False)
        if self.size:
            ids = np.nan_to_num(ids.astype(np.float64), nan=-1).astype(np.int64)
            counts = np.bincount(ids[ids >= 0], minlength=1)
            self.flag((ids >= 0) & (counts[np.maximum(ids, 0)] > 1), "contract", "names another trade too")

    # -- problems -----------------------------------------------------------------

    def flag(self, rows: np.ndarray, column: str, reason: str) -> None:
        """Note `reason` against `column` for every trade where `rows` (a mask) holds."""
        self._problems += [(int(row), column, reason) for row in np.flatnonzero(rows)]

    def check(self) -> None:
        """Raise one ValueError listing every missing column and every offending trade."""
        if not (self._column_problems or self._problems):
            return
        lines = list(self._column_problems)
        ids = self.contract.take(pa.array([row for row, _, _ in self._problems], pa.int64())).to_pylist()
        for contract, (row, column, reason) in sorted(zip(ids, self._problems), key=lambda p: p[1][0]):
            lines.append(f"  contract {contract!r} (row {row}): '{column}' {reason}")
        raise ValueError("the terms have values the builder cannot take:\n" + "\n".join(lines))

    # -- columns ------------------------------------------------------------------

    def _column(self, name: str, required: bool) -> Optional[event_input.Column]:
        if name in self.table.column_names:
            column = event_input.column(self.table, name)
            if required:
                self.flag(column.is_null().to_numpy(zero_copy_only=False), name, "is null")
            return column
        if required:
            self._column_problems.append(f"  '{name}': missing column")
        return None

    def dates(self, name: str, required: bool = True) -> np.ndarray:
        """A date column as datetime64[D] (NaT where null or absent)."""
        column = self._column(name, required)
        if column is None:
            return np.full(self.size, NAT)
        try:
            days = _days(column)
        except (TypeError, pa.ArrowInvalid) as error:
            self._column_problems.append(f"  '{name}': cannot be read as dates: {error}")
            return np.full(self.size, NAT)
        outside = ~np.isnat(days) & ~day_numbers.in_range(days.view(np.int64))
        self.flag(outside, name, f"lies outside the years {day_numbers.FIRST_YEAR} to {day_numbers.LAST_YEAR}")
        return np.where(outside, NAT, days)

    def numbers(self, name: str, default: Optional[float] = None) -> np.ndarray:
        """A numeric column as float64; `default` fills nulls of an optional column (None: required)."""
        column = self._column(name, default is None)
        if column is None:
            return np.full(self.size, np.nan if default is None else float(default))
        try:
            values = pc.cast(column, pa.float64()).to_numpy(zero_copy_only=False)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            self._column_problems.append(f"  '{name}': found {column.type}; expected numbers")
            return np.full(self.size, np.nan)
        nulls = column.is_null().to_numpy(zero_copy_only=False)
        if default is not None:
            values = np.where(nulls, default, values)
        self.flag(~np.isfinite(values) & ~nulls, name, "is not finite")
        return values

    def choice(self, name: str, options: Iterable[str], default: Optional[str]) -> np.ndarray:
        """Each trade's position in `options` for a text column (matched without regard to case)."""
        options = list(options)
        column = self._column(name, default is None)
        if column is None:
            return np.full(self.size, options.index(default) if default is not None else 0, dtype=np.int64)
        given_texts = pc.cast(column, pa.string())
        texts = pc.utf8_lower(given_texts)
        if default is not None:
            texts = texts.fill_null(pa.scalar(default.lower(), pa.string()))
        position = pc.index_in(texts, value_set=pa.array([o.lower() for o in options])).to_numpy(zero_copy_only=False)
        unknown = np.isnan(position) if position.dtype.kind == "f" else np.zeros(self.size, bool)
        if default is None:
            unknown &= ~column.is_null().to_numpy(zero_copy_only=False)
        if unknown.any():
            given = np.asarray(given_texts.to_numpy(zero_copy_only=False), dtype=object)
            for value in np.unique(given[unknown]):
                self.flag(unknown & (given == value), name, f"is {value!r}, not one of {', '.join(options)}")
        return np.nan_to_num(position.astype(np.float64)).astype(np.int64)

    def names(self, name: str, default: Optional[str]) -> tuple[np.ndarray, list[str]]:
        """A free text column as (code per trade, distinct texts); nulls take `default` (None: required)."""
        column = self._column(name, default is None)
        if column is None:
            return np.zeros(self.size, dtype=np.int64), [default or ""]
        texts = pc.cast(column, pa.string())
        if default is not None:
            texts = texts.fill_null(pa.scalar(default, pa.string()))
        encoded = texts.combine_chunks().dictionary_encode()
        codes = encoded.indices.to_numpy(zero_copy_only=False)
        # Null rows stay null keys: the dictionary itself holds no null.
        names = cast(list[str], encoded.dictionary.to_pylist())
        return np.nan_to_num(codes.astype(np.float64)).astype(np.int64), names

    def date_lists(self, name: str) -> tuple[np.ndarray, np.ndarray]:
        """A list-of-dates column flattened: (trade of each date, date); null lists give nothing."""
        column = self._column(name, False)
        if column is None:
            return np.zeros(0, dtype=np.int64), np.zeros(0, dtype="datetime64[D]")
        lists = column.combine_chunks()
        trade = pc.list_parent_indices(lists).to_numpy(zero_copy_only=False).astype(np.int64)
        days = _days(pa.chunked_array([pc.list_flatten(lists)]))
        self.flag(np.bincount(trade[np.isnat(days)], minlength=self.size) > 0, name, "holds a null date")
        keep = ~np.isnat(days)
        return trade[keep], days[keep]

    # -- conventions shared by the builders ---------------------------------------

    def frequency_months(self, name: str = "frequency", default: Optional[float] = None) -> np.ndarray:
        """Months per period from payments a year; a frequency must divide 12."""
        frequency = self.numbers(name, default)
        valid = np.isin(frequency, [1, 2, 3, 4, 6, 12])
        self.flag(~valid & ~np.isnan(frequency), name, "must divide 12 (1, 2, 3, 4, 6 or 12 payments a year)")
        return np.where(valid, 12 // np.where(valid, frequency, 1).astype(np.int64), 12)

    def day_count(self, name: str = "day_count", default: str = "30/360") -> np.ndarray:
        return self.choice(name, DAY_COUNTS, default)

    def calendars(self, given: Optional[Mapping[str, Any]], *dates: np.ndarray) -> cal.TradeCalendars:
        """Each trade's calendar and business-day convention; unknown names are flagged."""
        convention = self.choice("convention", cal.CONVENTIONS, "modified_following")
        if "calendar" not in self.table.column_names:
            return cal.TradeCalendars([cal.WEEKENDS_ONLY], np.zeros(self.size, np.int64), convention)
        column = event_input.column(self.table, "calendar")
        codes, names = self.names("calendar", "")
        known = [d for d in dates if d.size]
        years = np.concatenate([d[~np.isnat(d)].astype("datetime64[Y]").astype(np.int64) + 1970 for d in known])
        span = range(int(years.min()) - 1, int(years.max()) + 2) if years.size else range(2000, 2001)
        wanted = [n for n in names if n]
        found, missing = cal.resolve(wanted, given, span)
        table = [cal.WEEKENDS_ONLY] + [found.get(n, cal.WEEKENDS_ONLY) for n in names]
        for position, name in enumerate(names):
            if name in missing:
                self.flag(codes == position, "calendar", missing[name])
        codes = np.where(column.is_null().to_numpy(zero_copy_only=False), -1, codes) + 1
        return cal.TradeCalendars(table, codes, convention)

    def end_of_month(self) -> np.ndarray:
        column = self._column("end_of_month", False)
        if column is None:
            return np.zeros(self.size, dtype=bool)
        return pc.cast(column, pa.bool_()).fill_null(pa.scalar(False, pa.bool_())).to_numpy(zero_copy_only=False)
