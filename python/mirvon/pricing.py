"""Price a contract under one of the engine's four models and get a `Result`.

`price` takes the contract as anything `mirvon.events` reads and asks for
statistics by name. Its two steps are public for callers that price many
contracts on one dataset (a portfolio): `with_statistics` makes the
dataset's copy once, and `price_events` prices one ready events batch with
no per-call checks beyond the engine's own.
"""

from __future__ import annotations

import datetime as dt
from typing import Any, Callable, Iterable, Literal, NamedTuple, Optional

import numpy as np

import _mirvon
from mirvon.error_notes import explain
from mirvon.greeks import grid_greeks
from mirvon.grid_guards import check_grid
from mirvon.grid_sizing import DEFAULT_ACCURACY, Grid, check_accuracy, grid_for
from mirvon.result import Result, Stats
from mirvon.event_input import to_millis
from mirvon.event_input import events as read_events

#: The models `price` knows, by name.
Model = Literal["fixed", "mc", "blackscholes", "hullwhite"]
#: The statistics `price` can ask the engine for.
Statistic = Literal["PV_VEC", "CHOICES", "CASHFLOW"]


class Engine(NamedTuple):
    function: Callable[..., float]
    section: str  # the dataset section that holds the engine's "FLAGS"


_FUNCTIONS: dict[Model, Callable[..., float]] = {
    "fixed": _mirvon.fixed_price,
    "mc": _mirvon.mc_price,
    "blackscholes": _mirvon.fd_blackscholes_price,
    "hullwhite": _mirvon.fd_hullwhite_price,
}
ENGINES: dict[str, Engine] = {model: Engine(function, _mirvon.__model_sections[model]) for model, function in _FUNCTIONS.items()}
GRID_MODELS = ("blackscholes", "hullwhite")

#: The "FLAGS" bit of each statistic, as the engine defines them.
STATISTICS: dict[str, int] = {name: bit for name, bit in _mirvon.__statistic_flags.items()}


def statistic_names(statistics: Iterable[str]) -> tuple[str, ...]:
    """The names asked for, each once, in their order; a lone str is refused, as it would read as its letters."""
    if isinstance(statistics, str):
        raise TypeError(f"statistics must be a collection of names, not a str; use ({statistics!r},)")
    return tuple(dict.fromkeys(statistics))


def with_millis(dataset: Any) -> Any:
    """The dataset with a "PRICING_TS" given as a datetime, date or NumPy/pandas timestamp in milliseconds.

    The engine reads an int of milliseconds; the caller's dict is never
    changed (a copy is returned when there is something to convert).
    """
    if not isinstance(dataset, dict):
        return dataset
    pricing_ts = dataset.get("PRICING_TS")
    if isinstance(pricing_ts, (dt.date, np.datetime64)):
        return {**dataset, "PRICING_TS": to_millis(pricing_ts)}
    return dataset


def engine(model: str) -> Engine:
    try:
        return ENGINES[model]
    except (KeyError, TypeError):
        raise ValueError(f"model must be one of {', '.join(map(repr, ENGINES))}, not {model!r}") from None


def with_statistics(dataset: dict[str, Any], model: str, statistics: Iterable[str] = (), *, greeks: bool = False) -> dict[str, Any]:
    """The dataset with "FLAGS" in `model`'s section set to ask for `statistics` (and PV_VEC for `greeks`).

    The caller's dataset and its sections are never changed: a copy is
    returned, sharing everything but the section. With no statistics and no
    Greeks the dataset itself is returned and its own "FLAGS" apply.
    """
    names = set(statistic_names(statistics))
    unknown = sorted(map(str, names - STATISTICS.keys()))
    if unknown:
        raise ValueError(f"unknown statistics {', '.join(unknown)}; choose from {', '.join(STATISTICS)}")
    if not (names or greeks) or not isinstance(dataset, dict):
        return dataset  # nothing to set, or no dict: the engine names the problem
    section_name = engine(model).section
    section = dataset.get(section_name)
    section = dict(section) if isinstance(section, dict) else {}
    if names:
        flags = sum(STATISTICS[name] for name in names)
    else:
        flags = section.get("FLAGS", 0)  # an invalid value is left for the engine to report
    if greeks and isinstance(flags, int):
        flags |= STATISTICS["PV_VEC"]
    section["FLAGS"] = flags
    return {**dataset, section_name: section}


def price_events(
    batch: Any,
    dataset: dict[str, Any],
    model: str,
    *,
    expressions: Optional[dict[str, Any]] = None,
    state: Any = None,
) -> Result:
    """Price a batch that is already the engine's (from `mirvon.events`) on a dataset whose FLAGS are set.

    The per-contract step of `price`: no conversion of the events and no copy
    of the dataset. `state` is the Monte Carlo model object, required for
    ``"mc"`` and refused for the other models.
    """
    function = engine(model).function
    if model == "mc" and state is None:
        raise TypeError('model "mc" needs state=, the Monte Carlo model object (advance and get_value)')
    if model != "mc" and state is not None:
        raise TypeError(f"state= is the Monte Carlo model object; model {model!r} takes none")
    stats = Stats(state)
    try:
        value = function(batch, stats, dataset, {} if expressions is None else expressions)
    except RuntimeError as error:
        explain(error, batch, dataset, expressions)
        raise
    return Result(value, stats.stats, batch, model, dataset=dataset)


def grid_run(batch: Any, dataset: Any, model: str, accuracy: float = DEFAULT_ACCURACY) -> tuple[Any, Optional[Grid]]:
    """(dataset, grid) for one contract on a grid model: the grid sized when the dataset has none, and checked.

    Other models and datasets that are not dicts pass through unchanged.
    Raises ValueError when the grid would price the contract wrongly.
    """
    if model not in GRID_MODELS or not isinstance(dataset, dict):
        return dataset, None
    check_accuracy(accuracy)
    dataset, grid = grid_for(batch, dataset, model, accuracy)
    check_grid(batch, dataset, model)
    return dataset, grid


def price(
    events: Any,
    dataset: dict[str, Any],
    model: Model,
    *,
    expressions: Optional[dict[str, Any]] = None,
    state: Any = None,
    statistics: Iterable[Statistic] = (),
    greeks: bool = False,
    accuracy: float = DEFAULT_ACCURACY,
    sensitivities: bool = False,
) -> Result:
    """Price a contract and return a `Result`.

    `events`: anything `mirvon.events` reads (Python rows, pyarrow, polars,
    duckdb, pandas, arro3, ...). `model`: ``"fixed"``, ``"mc"``,
    ``"blackscholes"`` or ``"hullwhite"``. `state`: the Monte Carlo model
    object, required for ``"mc"``. `statistics`: a subset of
    {"PV_VEC", "CHOICES", "CASHFLOW"}; it sets "FLAGS" in the engine's section
    of a copy of `dataset` (the caller's dict is never changed); when empty,
    the dataset's own "FLAGS" apply. `greeks`: on the grid models, also
    compute ``Result.delta`` and ``Result.gamma`` (Black-Scholes, with respect
    to the spot) or ``Result.delta`` (Hull-White, with respect to the short
    rate) from the grid's PV_VEC around the centre node.

    On the grid models the rows must be in time order and not before
    "PRICING_TS", and a given grid must span at least 3 standard deviations
    of its variable; otherwise ValueError says which rows or what width to
    use. A dataset without an "FD" section gets a grid sized for a relative
    error of about `accuracy`; ``Result.grid`` tells the grid used.
    "PRICING_TS" may be a datetime, a date or a NumPy or pandas timestamp.
    Engine errors keep their type and text and gain notes (the row, its
    track and time, and hints for common mistakes). `sensitivities`: also
    fill ``Result.sensitivities`` (see `mirvon.risk`); ``"mc"`` then takes
    `state` as a callable dataset -> model object.
    """
    engine(model)
    if greeks and model not in GRID_MODELS:
        raise ValueError(f"greeks come from the grid models {', '.join(map(repr, GRID_MODELS))}, not {model!r}")
    batch = read_events(events)
    sized, grid = grid_run(batch, with_millis(dataset), model, accuracy)
    if sensitivities:
        from mirvon.risk import price_with_sensitivities  # risk builds on this module

        # Bumped runs keep the grid of the contract's own run: the same nodes and steps.
        risky = price_with_sensitivities(
            batch, sized, model, expressions=expressions, state=state, statistics=statistics, greeks=greeks
        )
        risky.grid = grid
        return risky
    run_dataset = with_statistics(sized, model, statistics, greeks=greeks)
    result = price_events(batch, run_dataset, model, expressions=expressions, state=state)
    result.grid = grid
    if greeks:
        result.delta, result.gamma = grid_greeks(model, result.pv_vec, run_dataset)
    return result


__all__ = [
    "ENGINES",
    "STATISTICS",
    "Engine",
    "Model",
    "Statistic",
    "engine",
    "grid_run",
    "price",
    "price_events",
    "statistic_names",
    "with_millis",
    "with_statistics",
]
