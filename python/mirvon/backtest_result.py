"""A backtest's outcome as a portfolio over time: holdings, cash, value, returns and figures.

`BacktestResult` is a `Result` (cashflows, price) that also knows the price
table and each trade's price, so it can mark the portfolio to market on
every date. Everything is built from the cashflows with NumPy and pyarrow on
first access.

A *trade* is an event whose unit is an asset of the price table (not the
base asset, a track or an expression): its cashflow is quantity times price,
so a negative quantity buys -quantity units. Cash is the initial cash plus
every cashflow of every event whose unit is not a track reference (those
repeat the referenced track's own cashflows).
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import cached_property
from typing import Any, Optional, cast

import numpy as np
import pyarrow as pa

from mirvon.performance import drawdown, performance_stats, simple_returns
from mirvon.result import RESULT_TABLE_SCHEMA, Result
from mirvon.event_input import Array, dictionary_column
from mirvon.event_input import iso_time

_TIME = RESULT_TABLE_SCHEMA.field("time").type
_PLOT_EXTRA = "plot() needs matplotlib, which the 'examples' extra installs: pip install 'mirvon-basic[examples]'"


@dataclass(frozen=True)
class Marking:
    """What marking a backtest to market needs besides its cashflows.

    - ``series``: each asset's (times, prices) from the price table;
    - ``trade_prices``: per event row, the price its trade was done at (NaN
      for rows that are no trade);
    - ``dates``: the dates to mark on (milliseconds, sorted, each once).
    """

    series: dict[str, tuple[np.ndarray, np.ndarray]]
    trade_prices: np.ndarray
    dates: np.ndarray


def _selected(values: np.ndarray, positions: np.ndarray) -> np.ndarray:
    """values[positions] for positions sorted and each once, as np.flatnonzero gives them.

    When they are all the positions, which is the rule in a backtest (every
    event pays, nearly every one trades), the array itself, without a copy.
    """
    return values if positions.size == values.size else values[positions]


def _running_cash(cash: float, flows: np.ndarray) -> np.ndarray:
    """The cash before the first flow and after each one, added up in order as an account would."""
    return np.cumsum(np.concatenate([[cash], flows]))


class BacktestResult(Result):
    """The outcome of `mirvon.backtest`: a `Result` with the portfolio view.

    - ``positions``: per date and (track, asset) traded on or before it, the
      units held (``time``, ``track``, ``asset``, ``quantity``);
    - ``values``: per date, the cash and the value (cash plus every holding
      at the asset's price as of that date), after that date's events
      (``time``, ``cash``, ``value``);
    - ``returns``: the value's simple returns from the second date on
      (``time``, ``return``);
    - ``stats(rf=0.0, periods_per_year=None)``: the figures defined in the
      README's backtest section;
    - ``plot()``: the value and its drawdown over time (matplotlib).

    The view needs prices as a table; a backtest over a ``get_value`` object
    has the cashflows and the price only.
    """

    def __init__(
        self,
        price: float,
        stats: dict[str, Any],
        events: pa.RecordBatch,
        *,
        cash: float,
        cash_rows: np.ndarray,
        marking: Optional[Marking],
    ) -> None:
        """`cash`: the cash before the first event; `cash_rows`: per event row, whether its
        cashflows are cash; `marking`: None when the prices were not a table."""
        super().__init__(price, stats, events, "backtest")
        self._cash = float(cash)
        self._cash_rows = cash_rows
        self._marking = marking

    def _marked(self) -> Marking:
        if self._marking is None:
            raise TypeError("the portfolio view marks holdings to market, so it needs prices as a table, not a get_value object")
        return self._marking

    @cached_property
    def _flows(self) -> dict[str, np.ndarray]:
        """The events that paid, in row order (which is time order: the engine refuses events going
        back), with their time, quantity, track and unit keys and cashflow."""
        paid = np.zeros(self.events.num_rows, bool)
        cashflow = np.zeros(self.events.num_rows)
        # Each event pays on its own track only, so rows do not repeat across tracks; placing
        # them by row needs no sort.
        for batch in self._stats.get("CASHFLOW", {}).values():
            rows = batch.column("index").to_numpy().astype(np.int64)
            paid[rows] = True
            cashflow[rows] = batch.column("value").to_numpy()
        rows = np.flatnonzero(paid)

        def keys(name: str) -> np.ndarray:
            indices = dictionary_column(self.events, name).indices
            return _selected((indices.fill_null(-1) if indices.null_count else indices).to_numpy(zero_copy_only=False), rows)

        return {
            "rows": rows,
            "times": _selected(self.events.column("time").cast(pa.int64()).to_numpy(zero_copy_only=False), rows),
            "values": _selected(cashflow, rows),
            "quantities": _selected(self.events.column("quantity").to_numpy(zero_copy_only=False), rows),
            "tracks": keys("track"),
            "units": keys("unit"),
        }

    @cached_property
    def _trades(self) -> dict[str, np.ndarray]:
        """The trades among the cashflows, with the units each one bought (negative: sold)."""
        marking, flows = self._marked(), self._flows
        prices = _selected(marking.trade_prices, flows["rows"])
        traded = np.flatnonzero(~np.isnan(prices))
        value, quantity, price = (_selected(array, traded) for array in (flows["values"], flows["quantities"], prices))
        # A trade pays quantity x price; one that a later choice gave up (or a
        # condition scaled) pays less, and so bought less.
        bought = np.where(value == quantity * price, -quantity, -value / price)
        return {
            "times": _selected(flows["times"], traded),
            "values": value,
            "tracks": _selected(flows["tracks"], traded),
            "units": _selected(flows["units"], traded),
            "bought": bought,
        }

    def _cash_flows(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(rows, times, cashflows) of the events whose cashflows are cash."""
        flows = self._flows
        counted = np.flatnonzero(_selected(self._cash_rows, flows["rows"]))
        return _selected(flows["rows"], counted), _selected(flows["times"], counted), _selected(flows["values"], counted)

    @cached_property
    def _holdings(self) -> list[tuple[int, int, np.ndarray]]:
        """Per (track key, unit key) traded, the units held on each date."""
        trades, dates = self._trades, self._marked().dates
        n_units = max(len(dictionary_column(self.events, "unit").dictionary), 1)
        pair = trades["tracks"].astype(np.int64) * n_units + trades["units"]
        # Grouped by pair; a stable sort keeps each pair's trades in time order
        # (and sorts small codes by radix).
        order = np.argsort(pair.astype(np.int16) if pair.size and pair.max() < 2**15 else pair, kind="stable")
        # Gathered once into groups that lie side by side; the groups start where the code changes.
        pair, times, bought = pair[order], trades["times"][order], trades["bought"][order]
        bounds = np.append(np.flatnonzero(np.append(True, pair[1:] != pair[:-1])), pair.size) if pair.size else np.zeros(1, np.int64)
        held = []
        for start, stop in zip(bounds[:-1].tolist(), bounds[1:].tolist()):
            at = np.searchsorted(times[start:stop], dates, side="right") - 1
            position = np.where(at >= 0, np.cumsum(bought[start:stop])[np.maximum(at, 0)], np.nan)
            code = int(pair[start])
            held.append((code // n_units, code % n_units, position))
        return held

    @cached_property
    def positions(self) -> pa.Table:
        dates = self._marked().dates
        times, track_keys, unit_keys, quantities = [], [], [], []
        for track, unit, position in self._holdings:
            since = np.flatnonzero(~np.isnan(position))
            times.append(dates[since])
            quantities.append(position[since])
            track_keys.append(np.full(since.size, track))
            unit_keys.append(np.full(since.size, unit))
        empty = [np.empty(0, np.int64)]
        time = np.concatenate(times or empty)
        order = np.argsort(time, kind="stable")

        def names(column: str, keys: list[np.ndarray]) -> Array:
            return dictionary_column(self.events, column).dictionary.take(pa.array(np.concatenate(keys or empty)[order], pa.int64()))

        return pa.table(
            {
                "time": pa.array(time[order], pa.int64()).cast(_TIME),
                "track": names("track", track_keys),
                "asset": names("unit", unit_keys),
                "quantity": pa.array(np.concatenate(quantities or [np.empty(0)])[order], pa.float64()),
            }
        )

    @cached_property
    def _values(self) -> tuple[np.ndarray, np.ndarray]:
        """(cash, value) on each date."""
        marking = self._marked()
        _, times, flows = self._cash_flows()
        cash = _running_cash(self._cash, flows)[np.searchsorted(times, marking.dates, side="right")]
        value = cash.copy()
        units = dictionary_column(self.events, "unit").dictionary.to_pylist()
        for _, unit, position in self._holdings:
            # A unit that was traded is an asset of the price table, so it has a name.
            series_times, series_prices = marking.series[cast(str, units[unit])]
            price_at = np.searchsorted(series_times, marking.dates, side="right") - 1
            held = ~np.isnan(position) & (position != 0.0)
            prices = series_prices[np.maximum(price_at, 0)]
            bad = np.flatnonzero(held & ~np.isfinite(prices))
            if bad.size:
                raise ValueError(
                    f"the price of {units[unit]!r} as of {iso_time(marking.dates[bad[0]])} is {prices[bad[0]]}: "
                    "a holding is marked to market with a finite price"
                )
            value += np.where(held, position * prices, 0.0)
        return cash, value

    @property
    def values(self) -> pa.Table:
        cash, value = self._values
        return pa.table(
            {"time": pa.array(self._marked().dates, pa.int64()).cast(_TIME), "cash": pa.array(cash), "value": pa.array(value)}
        )

    @property
    def returns(self) -> pa.Table:
        dates, value = self._marked().dates, self._values[1]
        return pa.table(
            {
                "time": pa.array(dates[1:], pa.int64()).cast(_TIME),
                "return": pa.array(simple_returns(dates, value) if dates.size > 1 else np.empty(0)),
            }
        )

    def stats(self, rf: float = 0.0, periods_per_year: Optional[float] = None) -> dict[str, Any]:
        """Total and annual return, annual volatility, Sharpe and Sortino ratios (risk-free rate `rf`
        a year), maximum drawdown and its duration, Calmar ratio, trades and turnover, as the README
        defines them. `periods_per_year` defaults to the number of returns over the years the dates span.
        """
        trades = self._trades
        return performance_stats(
            self._marked().dates,
            self._values[1],
            rf=rf,
            periods=periods_per_year,
            trades=int(np.count_nonzero(trades["bought"])),
            traded_value=float(np.sum(np.abs(trades["values"]))),
        )

    def plot(self) -> Any:
        """The value over time and, below it, its drawdown; returns the matplotlib Figure."""
        try:
            import matplotlib.pyplot as plt
        except ImportError as missing:
            raise ImportError(_PLOT_EXTRA) from missing
        dates = self._marked().dates.astype("datetime64[ms]")
        value = self._values[1]
        figure, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(9, 5), gridspec_kw={"height_ratios": [3, 1]})
        top.plot(dates, value)
        top.set_ylabel("value")
        bottom.fill_between(dates, -100.0 * drawdown(value), 0.0, color="tab:red", alpha=0.5)
        bottom.set_ylabel("drawdown %")
        figure.tight_layout()
        return figure

    def uncovered_purchase(self) -> Optional[str]:
        """Why cash cannot cover a purchase: the first time at which cash ends below zero, naming its
        first event that took cash below zero; None when cash never does."""
        rows, times, flows = self._cash_flows()
        running = _running_cash(self._cash, flows)[1:]
        # Rounding of a purchase that spends all the cash must not count as a shortfall.
        short = running < -1e-9 * (abs(self._cash) + np.cumsum(np.abs(flows)))
        # Events at one time settle together: a sale may pay for a purchase listed before it.
        ends_short = short & np.append(times[1:] != times[:-1], True)
        if not ends_short.any():
            return None
        time = times[np.argmax(ends_short)]
        first = int(np.flatnonzero((times == time) & short)[0])
        row = int(rows[first])
        event = {name: self.events.column(name)[row].as_py() for name in ("track", "quantity", "unit")}
        return (
            f"cash cannot cover the purchase at event row {row} (track {event['track']!r}, {iso_time(time)}, "
            f"quantity {event['quantity']} of {event['unit']!r}, cashflow {flows[first]}): cash would be "
            f"{running[first]} (allow_negative_cash=True lets it go below zero)"
        )


__all__ = ["BacktestResult", "Marking"]
