"""The front door of the `_mirvon` pricing engine.

- `mirvon.events` reads a contract from Python rows or any table (pyarrow,
  polars, duckdb, pandas, arro3, nanoarrow) into the engine's events batch
  (`mirvon.event_input`);
- `mirvon.price` prices it under ``"fixed"``, ``"mc"``, ``"blackscholes"`` or
  ``"hullwhite"`` and returns a `mirvon.Result` with the statistics as tables
  joined to the events; `mirvon.backtest` replays it over a price table into
  a `mirvon.BacktestResult` (cashflows, positions, values, returns, stats);
- `mirvon.Stats` is the ``set_stat`` sink for direct calls of `_mirvon`;
- `mirvon.timetable` keeps the low-level row helpers (`events_batch`,
  `to_rows`); `mirvon.exercise_rows` writes a choice that may be taken at
  several dates;
- `mirvon.price_portfolio` prices a whole book (one table, a contract column)
  on every core into a `mirvon.PortfolioResult`; `mirvon.spark.price_portfolio`
  does the same on a Spark DataFrame, and `mirvon.spark.cashflows` gives its
  cashflows as a DataFrame;
- `mirvon.products` builds such books from trade terms (bonds, swaps,
  options, callable bonds, Bermudan swaptions) and zero curves from quotes;
- on the grid models, rows out of order or before "PRICING_TS" and grids too
  narrow for the volatility are refused, and a dataset without "FD" gets a
  grid sized for it (`mirvon.Grid`, ``Result.grid``);
- `mirvon.Model` and `mirvon.Statistic` name what `price` accepts, for type
  checkers;
- `mirvon.scenarios` prices a contract or a book under named variants of its
  dataset, and ``sensitivities=True`` on `price` and `price_portfolio` adds the
  price's sensitivities to every curve node and model parameter
  (`mirvon.risk`).
"""

from importlib import metadata as _metadata

from mirvon import products
from mirvon.backtest import MissingPrice, backtest
from mirvon.backtest_result import BacktestResult
from mirvon.exercise import exercise_rows
from mirvon.grid_sizing import Grid
from mirvon.portfolio import PortfolioResult, TableStatistic, price_portfolio
from mirvon.pricing import Model, Statistic, price
from mirvon.result import Result, Stats
from mirvon.scenarios import scenarios
from mirvon.event_input import events
from mirvon.timetable import MS_PER_YEAR, Event, events_batch, to_millis, to_rows

__version__: str = _metadata.version("mirvon-basic")

__all__ = [
    "BacktestResult",
    "Event",
    "Grid",
    "MS_PER_YEAR",
    "MissingPrice",
    "Model",
    "PortfolioResult",
    "Result",
    "Statistic",
    "Stats",
    "TableStatistic",
    "__version__",
    "backtest",
    "events",
    "events_batch",
    "exercise_rows",
    "price",
    "price_portfolio",
    "products",
    "scenarios",
    "to_millis",
    "to_rows",
]
