"""Replay a contract over a price history and get its cashflows and portfolio as a `BacktestResult`.

`backtest(events, prices, *, base)` runs the engine's one-path replay. The
prices are either an object with ``get_value(name, time)`` or a table, in
long form (columns "time", "name", "value") or wide form ("time" and one
numeric column per asset). A table is read as of each event: an asset is
worth its latest price at or before the event's time. The prices of a
table are looked up for all events at once and read by the engine without
a Python call per event.
"""

from __future__ import annotations

import copy
import math
from typing import Any, Collection, Optional, cast

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _mirvon
from mirvon.backtest_result import BacktestResult, Marking
from mirvon.error_notes import explain
from mirvon.result import Stats
from mirvon.event_input import (
    as_table,
    column,
    column_fits,
    column_problems,
    dictionary_column,
    events as read_events,
    iso_time,
    millis,
    text_keys,
)
from mirvon.trading_costs import fee_amounts, with_fees

_LONG = {"time": "time", "name": "text", "value": "number"}


#: Entries added to a lookup at a time: each block takes a few milliseconds, and
#: Ctrl-C is seen between blocks (a single dict() over millions would not see it for a second).
_LOOKUP_BLOCK = 1 << 16


def _lookup(times: np.ndarray, values: np.ndarray) -> dict[int, float]:
    found: dict[int, float] = {}
    for start in range(0, len(times), _LOOKUP_BLOCK):
        stop = start + _LOOKUP_BLOCK
        found.update(zip(times[start:stop].tolist(), values[start:stop].tolist()))
    return found


class MissingPrice(LookupError):
    """The price table has no price for an asset at or before an event's time."""


class PriceTable:
    """``get_value(name, time)`` over a price table: the latest price at or before `time`.

    Rows with a null value (or a null name) are skipped, so the price before
    them holds. Each asset's other rows must be in time order, one per time:
    anything else raises ValueError naming the asset and the time.
    `mirvon.backtest` looks the prices of all asset events up at once
    with `at_events` and the engine reads them natively; `get_value` answers
    the rest (names only phrases use, events before an asset's first price).
    Its first request for an asset looks its price up at once at the times of
    all events whose unit it is (or of all events, for a name that only
    phrases use); the engine's calls after that are dictionary lookups.
    """

    def __init__(self, table: pa.Table, events: pa.RecordBatch) -> None:
        self._events = events
        self._series, self._dates = _long_series(table) if "name" in table.schema.names else _wide_series(table)
        self._at_events: dict[str, dict[int, float]] = {}
        #: The first lookup that failed (a `MissingPrice`, or a ValueError for a
        #: price that is not finite), for an error that names the asset and the time.
        self.missing: Optional[Exception] = None

    def for_events(self, events: pa.RecordBatch) -> "PriceTable":
        """The same prices, looked up for another events batch (one with fee events added)."""
        other = copy.copy(self)
        other._events, other._at_events, other.missing = events, {}, None
        return other

    @property
    def dates(self) -> np.ndarray:
        """Every time at which some asset has a price, sorted, each once."""
        return self._dates

    @property
    def series(self) -> dict[str, tuple[np.ndarray, np.ndarray]]:
        """Each asset's (times, prices), sorted by time, one price per time."""
        return self._series

    def at_events(self, assets: Collection[str]) -> tuple[np.ndarray, dict[str, tuple[np.ndarray, np.ndarray]]]:
        """The prices that the events of `assets` need, looked up in bulk.

        Returns, per event row, the price as of its time of its unit if that
        is one of `assets` (NaN for every other row), and the same prices by
        asset as (times, prices) with each time once, which the engine reads
        without calling `get_value`. One sorted search per asset over its
        price times answers all its events at once. An event before its
        asset's first price is left out: the engine asks `get_value` for it
        and gets `MissingPrice`. A price that is not finite where an event
        needs it is refused, naming the first such event's asset and time.
        """
        unit = dictionary_column(self._events, "unit")
        names = unit.dictionary.to_pylist()
        keys = (unit.indices.fill_null(-1) if unit.indices.null_count else unit.indices).to_numpy(zero_copy_only=False)
        time_column = self._events.column("time").cast(pa.int64())
        times = time_column.fill_null(0).to_numpy(zero_copy_only=False)
        if time_column.null_count:
            keys = np.where(time_column.is_valid().to_numpy(zero_copy_only=False), keys, -1)
        # Small keys sort by radix: grouping a million events costs milliseconds.
        order = np.argsort(keys.astype(np.int16 if len(names) < 2**15 else np.int64), kind="stable")
        bounds = np.searchsorted(keys[order], np.arange(len(names) + 1))
        # Gathered once, so that each asset's events lie side by side: picking them
        # out of the rows one asset at a time would stride across the whole batch.
        grouped_times = times[order]
        grouped_prices = np.full(keys.size, np.nan)
        parts: dict[str, list[tuple[np.ndarray, np.ndarray]]] = {}
        first_bad: Optional[int] = None
        for key, name in enumerate(names):
            start, stop = int(bounds[key]), int(bounds[key + 1])
            if name not in assets or name not in self._series or stop == start:
                continue
            series_times, series_values = self._series[name]
            at = np.searchsorted(series_times, grouped_times[start:stop], side="right") - 1
            priced = at >= 0
            found = series_values[at[priced]]
            grouped_prices[start:stop][priced] = found
            bad = np.flatnonzero(~np.isfinite(found))
            if bad.size:
                row = int(order[start:stop][priced][bad].min())
                first_bad = row if first_bad is None else min(first_bad, row)
            if found.size:
                parts.setdefault(name, []).append((grouped_times[start:stop][priced], found))
        prices = np.empty(keys.size)
        prices[order] = grouped_prices
        if first_bad is not None:
            raise _not_finite(unit[first_bad].as_py(), int(times[first_bad]), float(prices[first_bad]))
        resolved = {}
        for name, pieces in parts.items():
            at_times = np.concatenate([piece[0] for piece in pieces])
            at_prices = np.concatenate([piece[1] for piece in pieces])
            if len(pieces) == 1 and np.all(at_times[1:] >= at_times[:-1]):
                # Events in time order, as the engine needs them: no sort, only repeats dropped.
                first = np.flatnonzero(np.append(True, at_times[1:] != at_times[:-1]))
                at_times = at_times[first]
            else:
                at_times, first = np.unique(at_times, return_index=True)
            resolved[name] = (at_times.astype(np.int64, copy=False), np.ascontiguousarray(at_prices[first]))
        return prices, resolved

    def get_value(self, name: str, time: int) -> float:
        try:
            value = self._at_events[name][time]
        except KeyError:
            value = self._look_up(name, time)
        if not math.isfinite(value):
            self.missing = _not_finite(name, time, value)
            raise self.missing
        return value

    def _look_up(self, name: str, time: int) -> float:
        if name not in self._series:
            known = ", ".join(map(repr, sorted(self._series))) or "none"
            self.missing = MissingPrice(f"no price for {name!r} at {iso_time(time)}: the price table has no such asset (it has {known})")
            raise self.missing
        times, values = self._series[name]
        if name not in self._at_events:
            wanted = self._event_times(name)
            at = np.searchsorted(times, wanted, side="right") - 1
            priced = at >= 0
            self._at_events[name] = _lookup(wanted[priced], values[at[priced]])
            if time in self._at_events[name]:
                return self._at_events[name][time]
        position = int(np.searchsorted(times, time, side="right")) - 1
        if position < 0:
            self.missing = MissingPrice(
                f"no price for {name!r} at or before {iso_time(time)} ({time} ms): its first price is at {iso_time(int(times[0]))}"
            )
            raise self.missing
        return float(values[position])

    def _event_times(self, name: str) -> Any:
        unit: Any = self._events.column("unit")
        times: Any = self._events.column("time").cast(pa.int64())
        position = unit.dictionary.index(name).as_py()
        if position >= 0:
            times = times.filter(pc.equal(unit.indices, position))
        return times.drop_null().to_numpy()


def _not_finite(name: str, time: int, value: float) -> ValueError:
    return ValueError(f"the price of {name!r} at or before {iso_time(time)} ({time} ms) is {value}: an event needs a finite price")


def _raise(problems: list[str], error: type[Exception]) -> None:
    if problems:
        raise error("the price table does not fit:\n" + "\n".join(problems))


def _times(table: pa.Table) -> np.ndarray:
    times, problem = millis(column(table, "time"), "time")
    if times is not None and times.null_count:
        problem = f"  'time': row {pc.index(pc.is_null(times), True).as_py()} is null; every price needs a time"
    _raise([problem] if problem else [], ValueError)
    assert times is not None  # else a problem was raised
    return times.to_numpy()


def _check_order(name: str, rows: np.ndarray, times: np.ndarray) -> Optional[tuple[int, str]]:
    """The first of one asset's priced rows whose time is not after the one before it.

    `rows` are the table's row numbers of the asset's prices, in table order,
    and `times` their times. Returns that row and a message naming the asset
    and the time, or None if the times strictly increase: two prices at one
    time, or prices out of time order, would leave the price as of an event
    to whichever row happens to be read.
    """
    bad = np.flatnonzero(times[1:] <= times[:-1])
    if not bad.size:
        return None
    before, after = int(rows[bad[0]]), int(rows[bad[0] + 1])
    time, previous = int(times[bad[0] + 1]), int(times[bad[0]])
    if time == previous:
        why = f"rows {before} and {after} both price {name!r} at {iso_time(time)} ({time} ms): give one price per asset and time"
    else:
        why = (f"row {after} prices {name!r} at {iso_time(time)} ({time} ms), before row {before} at "
               f"{iso_time(previous)}: sort each asset's prices by time")
    return after, why


def _raise_first(found: list[Optional[tuple[int, str]]]) -> None:
    """Raises ValueError for the problem at the earliest row, if any."""
    problems = [problem for problem in found if problem is not None]
    if problems:
        raise ValueError("the price table does not fit:\n  " + min(problems, key=lambda problem: problem[0])[1])


def _long_series(table: pa.Table) -> tuple[dict[str, tuple[np.ndarray, np.ndarray]], np.ndarray]:
    """Each asset's (times, prices) in table order, which must be time order, and every time that has a price."""
    _raise(column_problems(table, _LONG), TypeError)
    times = _times(table)
    keys, names = text_keys(column(table, "name"))
    values = pc.cast(column(table, "value"), pa.float64(), safe=False).combine_chunks()
    kept = pc.and_(pc.is_valid(keys), pc.is_valid(values)).to_numpy(zero_copy_only=False)
    rows = np.flatnonzero(kept)
    keys_np = keys.filter(kept).to_numpy(zero_copy_only=False).astype(np.int16 if len(names) < 2**15 else np.int64)
    times_np = times[rows]
    values_np = values.filter(kept).to_numpy(zero_copy_only=False)
    # Grouped by name; the stable sort of the small keys keeps each asset's rows in table order.
    order = np.argsort(keys_np, kind="stable")
    keys_np, times_np, values_np, rows = keys_np[order], times_np[order], values_np[order], rows[order]
    bounds = np.searchsorted(keys_np, np.arange(len(names) + 1))
    series, found = {}, []
    for k, name in enumerate(cast(list[str], names.to_pylist())):  # null rows keep null keys, not null names
        part = slice(bounds[k], bounds[k + 1])
        if bounds[k + 1] > bounds[k]:
            found.append(_check_order(name, rows[part], times_np[part]))
            series[name] = (times_np[part], values_np[part])
    _raise_first(found)
    return series, np.unique(times_np)


def _wide_series(table: pa.Table) -> tuple[dict[str, tuple[np.ndarray, np.ndarray]], np.ndarray]:
    """Each asset's (times, prices) in table order, which must be time order, and every time that has a price."""
    # The first column of each name, found once: a wide table has as many columns as assets.
    first_column: dict[str, int] = {}
    for position, name in enumerate(table.schema.names):
        first_column.setdefault(name, position)
    assets = [name for name in first_column if name != "time"]
    problems = column_problems(table, {"time": "time"})
    problems += [
        f"  '{name}': found {table.schema.field(first_column[name]).type}; expected a price: an integer, float or decimal type"
        for name in assets
        if not column_fits("number", table.schema.field(first_column[name]).type)
    ]
    if not assets:
        problems.append("  no asset columns: give 'time' and one numeric column per asset, or 'time', 'name' and 'value'")
    _raise(problems, TypeError)
    times = _times(table)
    series, found = {}, []
    any_priced = np.zeros(times.size, bool)
    for name in assets:
        values = pc.cast(table.column(first_column[name]), pa.float64(), safe=False).combine_chunks()
        priced = values.is_valid().to_numpy(zero_copy_only=False)
        any_priced |= priced
        rows = np.flatnonzero(priced)
        found.append(_check_order(name, rows, times[rows]))
        series[name] = (times[rows], values.to_numpy(zero_copy_only=False)[rows])
    _raise_first(found)
    return series, np.unique(times[any_priced])


def _valued_as_assets(batch: pa.RecordBatch, expressions: dict[str, Any], base: str) -> set[str]:
    """The unit names the engine values as assets: not the base, a track, or a name the expressions define."""
    defined = set(expressions)
    for expression in expressions.values():
        outputs = expression.get("out") if isinstance(expression, dict) else None
        if isinstance(outputs, list):
            defined.update(name for name in outputs if isinstance(name, str))
    units = {name for name in dictionary_column(batch, "unit").dictionary.to_pylist() if name is not None}
    return units - set(dictionary_column(batch, "track").dictionary.to_pylist()) - defined - {base}


def _cash_rows(batch: pa.RecordBatch) -> np.ndarray:
    """Per event row, whether its cashflows are cash: all but references to a track, whose own cashflows count."""
    unit = dictionary_column(batch, "unit")
    is_track = pc.is_in(unit.dictionary, value_set=dictionary_column(batch, "track").dictionary)
    return ~pc.take(is_track, unit.indices).fill_null(False).to_numpy(zero_copy_only=False)


def _dates(dates: Any) -> np.ndarray:
    """The dates to mark on, as sorted unique milliseconds."""
    try:
        array = pa.chunked_array([pa.array(dates)])
    except (pa.ArrowInvalid, pa.ArrowTypeError, TypeError) as error:
        raise TypeError(f"dates must be a list of times (datetimes, dates or int milliseconds): {error}") from None
    if len(array) == 0:
        return np.empty(0, np.int64)
    problems = column_problems(pa.table({"dates": array}), {"dates": "time"})
    if problems:
        raise TypeError("dates do not fit:\n" + "\n".join(problems))
    times, problem = millis(array, "dates")
    if times is None or times.null_count:
        raise ValueError("dates do not fit:\n" + (problem or "  'dates': a date is null"))
    return np.unique(times.to_numpy())


def backtest(
    events: Any,
    prices: Any,
    *,
    base: str,
    expressions: Optional[dict[str, Any]] = None,
    cash: float = 0.0,
    fees: float = 0.0,
    fixed_fees: float = 0.0,
    allow_negative_cash: bool = True,
    dates: Any = None,
) -> BacktestResult:
    """Replay a contract on one path over `prices` and return a `BacktestResult`.

    `events`: anything `mirvon.events` reads. `prices`: an object with
    ``get_value(name, time)`` (time in milliseconds; passed to the engine as
    it is), or a table in long form (``time``, ``name``, ``value``) or wide
    form (``time`` and one numeric column per asset), read as of each event:
    the latest price at or before the event's time. `base` is worth 1 and is
    never looked up. Nothing is discounted.

    ``cashflows`` lists every cashflow with its event; ``price`` is the sum
    of track 0's cashflows, what track 0 is worth over the replayed path. An
    event before an asset's first price, or an asset the table does not
    have, raises `MissingPrice` naming the asset and the time; a price that
    is not finite where an event needs it raises ValueError.

    With a price table, the result also has the portfolio view
    (``positions``, ``values``, ``returns``, ``stats()``, ``plot()``) marked
    on `dates` (default: every time of the price table), with `cash` the
    cash before the first event. `fees` (a proportion of each trade's value)
    and `fixed_fees` (per trade) are paid in `base` on a track named "fees",
    right after their trade. With ``allow_negative_cash=False`` a time at
    which cash ends below zero raises ValueError naming the purchase.
    """
    batch = read_events(events)
    expressions = {} if expressions is None else expressions
    if callable(getattr(prices, "get_value", None)):
        source: Any = prices
        if fees or fixed_fees or dates is not None:
            raise TypeError("fees=, fixed_fees= and dates= need prices as a table, not a get_value object")
    else:
        table = as_table(prices)
        if table is None:
            raise TypeError(
                f"prices must be a table or an object with get_value(name, time), not {type(prices).__name__}"
            )
        source = PriceTable(table, batch)
    marking = None
    resolved: dict[str, tuple[np.ndarray, np.ndarray]] = {}
    if isinstance(source, PriceTable):
        assets = _valued_as_assets(batch, expressions, base)
        trade_prices, resolved = source.at_events(assets)
        if fees or fixed_fees:
            quantities = batch.column("quantity").to_numpy(zero_copy_only=False)
            batch, origin = with_fees(batch, fee_amounts(quantities, trade_prices, fees, fixed_fees), base)
            trade_prices = np.where(origin >= 0, trade_prices[np.maximum(origin, 0)], np.nan)
            source = source.for_events(batch)
        mark_on = _dates(dates) if dates is not None else source.dates
        marking = Marking(source.series, trade_prices, mark_on)
    stats = Stats(source)
    try:
        if isinstance(source, PriceTable):
            _mirvon.backtest_series(batch, stats, expressions, base, resolved)
        else:
            _mirvon.backtest_py(batch, stats, expressions, base)
    except RuntimeError as error:
        missing = getattr(source, "missing", None) if isinstance(source, PriceTable) else None
        if missing is not None:
            raise missing from error
        explain(error, batch, None, expressions)
        raise
    track_0 = stats.stats.get("CASHFLOW", {}).get(0)
    price = float(pc.sum(track_0.column("value")).as_py() or 0.0) if track_0 is not None else 0.0
    result = BacktestResult(price, stats.stats, batch, cash=cash, cash_rows=_cash_rows(batch), marking=marking)
    if not allow_negative_cash:
        shortfall = result.uncovered_purchase()
        if shortfall is not None:
            raise ValueError(shortfall)
    return result


__all__ = ["BacktestResult", "MissingPrice", "PriceTable", "backtest"]
