"""Price a contract or a book under named variants of its dataset.

A scenario is a function taking the dataset and returning another one (a
parallel shift, a twist, a vol shock). `scenarios` prices the contract once
per scenario; with `by` it prices the whole book once per scenario, each a
single book call. The bumped sensitivities of `mirvon.risk` are scenarios
too: two per factor.

Monte Carlo needs a model object built from each scenario's dataset, so
`state` is then a callable taking a dataset and returning a fresh model
object. A model that seeds its generator the same way on every call gives
common random numbers, and the differences between scenarios carry little
of the simulation's noise.
"""

from __future__ import annotations

from typing import Any, Callable, Mapping, Optional, TypeGuard, get_args

import pyarrow as pa

from mirvon.portfolio import price_portfolio
from mirvon.pricing import Model, engine, price_events
from mirvon.event_input import events as read_events

Scenario = Callable[[dict[str, Any]], dict[str, Any]]


def _is_model(name: str) -> TypeGuard[Model]:
    return name in get_args(Model)


def check_model(model: str, state: Any) -> Model:
    """Refuse what no scenario could be priced with, before any pricing; the model, as a model's name."""
    if model == "backtest":
        raise ValueError("a backtest replays history: it has no market data to move, so it has no scenarios or sensitivities")
    engine(model)  # its error lists the models
    if not _is_model(model):
        raise ValueError(f"model {model!r} has an engine but is not a model a book or a scenario can be priced with")
    if model == "mc" and not callable(state):
        raise TypeError('model "mc" needs state= a callable taking a dataset and returning a fresh Monte Carlo model object')
    return model


def _scenario_items(scenarios: Mapping[str, Scenario]) -> list[tuple[str, Scenario]]:
    if not isinstance(scenarios, Mapping):
        raise TypeError(f"scenarios must map names to functions dataset -> dataset, not {type(scenarios).__name__}")
    items = list(scenarios.items())
    for name, function in items:
        if not callable(function):
            raise TypeError(f"scenario {name!r} is {type(function).__name__}, not a function dataset -> dataset")
    return items


def price_variant(batch: pa.RecordBatch, dataset: dict[str, Any], model: str, expressions: Any, state: Any) -> float:
    """The price of one contract's ready batch on one dataset; `state` builds the Monte Carlo model."""
    run_state = state(dataset) if model == "mc" else None
    return price_events(batch, dataset, model, expressions=expressions, state=run_state).price


def scenarios(
    events: Any,
    dataset: dict[str, Any],
    model: str,
    scenarios: Mapping[str, Scenario],
    *,
    by: Optional[str] = None,
    expressions: Optional[dict[str, Any]] = None,
    state: Any = None,
    priced_track: Optional[str] = None,
    workers: Optional[int] = None,
) -> pa.Table:
    """A table of prices, one row per scenario (per scenario and contract with `by`).

    `scenarios` maps a name to a function dataset -> dataset; each function
    gets the caller's dataset and must not change it (return a changed
    copy). Without `by`, `events` is one contract and the table has the
    columns "scenario" and "price"; a scenario that fails raises. With `by`,
    `events` is a book as for `mirvon.price_portfolio` and the table has
    "scenario", the contract column, "price" and "error", a failing contract
    being reported in its row. `state`: for "mc", a callable dataset ->
    model object (seed it the same way each time for common random numbers).
    """
    known = check_model(model, state)
    items = _scenario_items(scenarios)
    if by is None:
        batch = read_events(events)
        prices = [price_variant(batch, function(dataset), model, expressions, state) for _, function in items]
        return pa.table({"scenario": pa.array([name for name, _ in items], pa.string()), "price": pa.array(prices, pa.float64())})
    return book_scenarios(events, dataset, known, items, by=by, expressions=expressions, state=state,
                          priced_track=priced_track, workers=workers)


def book_scenarios(
    events: Any,
    dataset: dict[str, Any],
    model: Model,
    items: list[tuple[str, Scenario]],
    *,
    by: str,
    expressions: Any,
    state: Any,
    priced_track: Optional[str],
    workers: Optional[int],
) -> pa.Table:
    """The book priced once per scenario: "scenario", `by`, "price", "error"."""
    if model == "mc":
        raise ValueError('a Monte Carlo book has a model object per contract; price its scenarios contract by contract')
    tables = []
    for name, function in items:
        prices = price_portfolio(events, function(dataset), model, by=by, priced_track=priced_track,
                                 expressions=expressions, workers=workers).prices
        tables.append(prices.add_column(0, "scenario", pa.array([name] * prices.num_rows, pa.string())))
    if not tables:
        empty = price_portfolio(events, dataset, model, by=by, priced_track=priced_track,
                                expressions=expressions, workers=workers).prices.slice(0, 0)
        return empty.add_column(0, "scenario", pa.array([], pa.string()))
    return pa.concat_tables(tables).combine_chunks()


__all__ = ["Scenario", "book_scenarios", "check_model", "price_variant", "scenarios"]
