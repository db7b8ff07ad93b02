"""Sensitivities of a price to every curve node and model parameter, as one table.

One row per risk factor and order (see `SENSITIVITY_SCHEMA`):

- "fixed": exact first derivatives with respect to every node of every curve
  the contract reads, carried through the engine's own pass (a choice or a
  condition passes on the derivative of the branch it takes). A contract
  that uses phrases or snappers (Python functions of values) gets them by
  central differences of full prices instead, method "bump".
- "blackscholes" / "hullwhite": delta and gamma in the grid variable's
  quantity ("spot" / "short_rate") and theta ("time") are read off the
  same grid run, method "exact"; "vol", "mean_reversion" and every curve node
  are central differences on the same grid, method "bump".
- "mc": every curve node by central differences, each bumped run with a model
  object built by `state(dataset)`.

Bumped runs are scenarios (`mirvon.scenarios`), two per factor. Every node of
every curve in "ASSETS" gets a row under bumps (0 where the price does not
depend on it); the exact pass reports the nodes of the curves the contract
reads.
"""

from __future__ import annotations

from typing import Any, Iterable, Optional, TypeAlias

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _mirvon
from mirvon import factors as risk_factors
from mirvon.arrays import Floats
from mirvon.book import Contracts
from mirvon.book_results import TableStatistic
from mirvon.factors import Factor
from mirvon.greeks import centre_derivatives, grid_greeks, grid_theta
from mirvon.portfolio import DatasetArg, PortfolioResult, price_portfolio
from mirvon.pricing import GRID_MODELS, Model, price_events, with_statistics
from mirvon.result import Result
from mirvon.scenarios import check_model, price_variant
from mirvon.event_input import as_table, dictionary_column, events as read_events

#: The columns of a sensitivities table, by name and type.
_SENSITIVITY_COLUMNS: list[tuple[str, pa.DataType]] = [
    ("asset", pa.string()),
    ("quantity", pa.string()),
    ("node", pa.float64()),
    ("order", pa.int8()),
    ("value", pa.float64()),
    ("method", pa.string()),
]
SENSITIVITY_SCHEMA = pa.schema(_SENSITIVITY_COLUMNS)
#: One row of that schema: (asset, quantity, node or None, order, value, method).
SensitivityRow: TypeAlias = tuple[str, str, Optional[float], int, float, str]

#: The quantity whose delta and gamma a grid run gives, by grid model.
GRID_QUANTITY = {"blackscholes": "spot", "hullwhite": "short_rate"}


def _table(rows: list[SensitivityRow]) -> pa.Table:
    columns: list[Any] = list(zip(*rows)) if rows else [[] for _ in SENSITIVITY_SCHEMA]
    return pa.Table.from_arrays([pa.array(c, f.type) for c, f in zip(columns, SENSITIVITY_SCHEMA)], schema=SENSITIVITY_SCHEMA)


def check_sensitivities(dataset: Any, model: str, state: Any) -> dict[str, Any]:
    """Refuse, before any pricing, what cannot give sensitivities; the dataset, known to be a dict."""
    check_model(model, state)
    if not isinstance(dataset, dict):
        raise TypeError(f"sensitivities move the numbers of one dataset dict, not a {type(dataset).__name__}")
    risk_factors.curve_factors(dataset)  # every curve must be one whose nodes can move
    return dataset


def _uses_expressions(batch: pa.RecordBatch, expressions: Optional[dict[str, Any]]) -> bool:
    if not expressions:
        return False
    names = set(dictionary_column(batch, "unit").dictionary.to_pylist()) | set(dictionary_column(batch, "op").dictionary.to_pylist())
    return not names.isdisjoint(expressions)


def _bumped_rows(factors: list[Factor], up: Iterable[float], down: Iterable[float]) -> list[SensitivityRow]:
    return [
        (f.asset, f.quantity, f.node, 1, (u - d) / (2.0 * f.step), "bump")
        for f, u, d in zip(factors, up, down)
    ]


def bumped_factors(dataset: dict[str, Any], model: str) -> list[Factor]:
    return risk_factors.parameter_factors(dataset, model) + risk_factors.curve_factors(dataset)


def _bump_contract(batch: pa.RecordBatch, dataset: dict[str, Any], model: str, expressions: Any, state: Any) -> list[SensitivityRow]:
    factors = bumped_factors(dataset, model)
    up = [price_variant(batch, f.moved(dataset, +1.0), model, expressions, state) for f in factors]
    down = [price_variant(batch, f.moved(dataset, -1.0), model, expressions, state) for f in factors]
    return _bumped_rows(factors, up, down)


def exact_book(batch: pa.RecordBatch, offsets: np.ndarray, dataset: dict[str, Any], expressions: Any,
               priced_track: Optional[int] = None, workers: Optional[int] = None) -> tuple[pa.Table, pa.Table]:
    """(prices, sensitivities with a "contract" position in front) of the fixed model's one native pass over a book."""
    prices, _, _, (derivatives, nodes) = _mirvon.price_book(
        batch, offsets, dataset, expressions or {}, "fixed", priced_track=priced_track, threads=workers, sensitivities=True)
    at = derivatives.column("node")
    n = derivatives.num_rows
    table = pa.Table.from_arrays(
        [
            derivatives.column("contract"),
            nodes.column("asset").take(at),
            nodes.column("quantity").take(at),
            nodes.column("node").take(at),
            pa.array(np.ones(n, np.int8)),
            derivatives.column("value"),
            pa.array(["exact"], pa.string()).take(pa.array(np.zeros(n, np.int64), pa.int64())),
        ],
        schema=pa.schema([("contract", pa.int64()), *SENSITIVITY_SCHEMA]),
    )
    return pa.table(prices), table


def exact_fixed(batch: pa.RecordBatch, dataset: dict[str, Any], expressions: Any) -> pa.Table:
    """The contract's exact curve-node derivatives: a book of one."""
    prices, table = exact_book(batch, np.array([0, batch.num_rows], np.int64), dataset, expressions, workers=1)
    error = prices.column("error")[0].as_py()
    if error is not None:
        raise RuntimeError(error)
    return table.drop_columns(["contract"])


def _grid_rows(model: str, pv_vec: Optional[np.ndarray], dataset: dict[str, Any]) -> list[SensitivityRow]:
    _, _, _, delta, gamma = centre_derivatives(model, pv_vec, dataset)
    asset = dataset["BS"]["ASSET"] if model == "blackscholes" else dataset["BASE"]
    quantity = GRID_QUANTITY[model]
    theta = grid_theta(model, pv_vec, dataset)
    return [
        (asset, quantity, None, 1, delta, "exact"),
        (asset, quantity, None, 2, gamma, "exact"),
        (asset, "time", None, 1, theta, "exact"),
    ]


def own_run(batch: pa.RecordBatch, dataset: dict[str, Any], model: str, expressions: Any, state: Any) -> tuple[Result, Any]:
    """The contract's own run: its `Result` and what that run gives without bumping.

    The second item is the whole sensitivities table where the run gives
    them all (the fixed model's exact pass), else the rows it gives (a grid's
    Greeks, none for Monte Carlo), which bumps complete. `state` builds the
    Monte Carlo model from a dataset.
    """
    if model == "fixed" and not _uses_expressions(batch, expressions):
        # The plain run raises what the engine finds wrong, exactly as `mirvon.price` does.
        result = price_events(batch, dataset, model, expressions=expressions)
        return result, exact_fixed(batch, dataset, expressions)
    if model in GRID_MODELS:
        result = price_events(batch, with_statistics(dataset, model, greeks=True), model, expressions=expressions)
        return result, _grid_rows(model, result.pv_vec, dataset)
    run_state = state(dataset) if model == "mc" else None
    return price_events(batch, dataset, model, expressions=expressions, state=run_state), []


def contract_sensitivities(batch: pa.RecordBatch, dataset: dict[str, Any], model: str, expressions: Any, state: Any) -> tuple[Result, pa.Table]:
    """The contract's `Result` and its sensitivities: its own run's, then bumps where that gave none."""
    result, found = own_run(batch, dataset, model, expressions, state)
    if isinstance(found, pa.Table):
        return result, found
    return result, _table(found + _bump_contract(batch, dataset, model, expressions, state))


def price_with_sensitivities(
    events: Any,
    dataset: dict[str, Any],
    model: str,
    *,
    expressions: Optional[dict[str, Any]],
    state: Any,
    statistics: Iterable[str],
    greeks: bool,
) -> Result:
    """`mirvon.price` with ``Result.sensitivities`` filled; `state` builds the Monte Carlo model from a dataset."""
    check_sensitivities(dataset, model, state)
    batch = read_events(events)
    run_dataset = with_statistics(dataset, model, statistics)
    result, table = contract_sensitivities(batch, run_dataset, model, expressions, state)
    if greeks:
        result.delta, result.gamma = grid_greeks(model, result.pv_vec, run_dataset)
    result.sensitivities = table
    return result


def _book_bumps(contracts: Contracts, dataset: dict[str, Any], model: Model, *, expressions: Any,
                priced_track: Optional[str], workers: Optional[int]) -> tuple[list[Factor], list[Floats], list[Floats]]:
    """Per bumped factor, each contract's up and down prices: one native book call per bumped dataset."""
    factors = bumped_factors(dataset, model)
    batch, key = _book_batch(contracts, priced_track)

    def prices(moved: dict[str, Any]) -> Floats:
        table: pa.RecordBatch = _mirvon.price_book(batch, contracts.offsets, moved, expressions or {}, model, priced_track=key, threads=workers)[0]
        return table.column("price").to_numpy(zero_copy_only=False)

    up = [prices(f.moved(dataset, +1.0)) for f in factors]
    down = [prices(f.moved(dataset, -1.0)) for f in factors]
    return factors, up, down


def _book_batch(contracts: Contracts, priced_track: Optional[str]) -> tuple[pa.RecordBatch, Optional[int]]:
    """The book's rows as one engine batch, with the key of `priced_track` in its track dictionary."""
    batch = read_events(contracts.table)
    if priced_track is None:
        return batch, None
    names = dictionary_column(batch, "track").dictionary.to_pylist()
    # A name no contract has: every contract lacks it, as the portfolio reports.
    return batch, names.index(priced_track) if priced_track in names else None


def check_book_sensitivities(dataset: Any, model: Model, state: Any, expressions: Any) -> dict[str, Any]:
    """Refuse, before any pricing, what cannot give a book's sensitivities; the dataset, known to be a dict."""
    if model == "mc":
        raise ValueError("a Monte Carlo book has a model object per contract; take its sensitivities contract by contract with mirvon.price")
    market = check_sensitivities(dataset, model, state)
    if callable(expressions):
        raise TypeError("sensitivities of a book need one expressions dict for every contract")
    if model in GRID_MODELS and "FD" not in market:
        # A sized grid differs from contract to contract, and bumps must keep each contract's own grid.
        raise ValueError('sensitivities of a book on a grid model need the dataset\'s "FD" section (one grid for every contract)')
    return market


def price_portfolio_with_sensitivities(
    events: Any,
    dataset: DatasetArg,
    model: Model,
    *,
    by: str,
    priced_track: Optional[str],
    expressions: Any,
    state: Any,
    statistics: Iterable[TableStatistic],
    workers: Optional[int],
) -> PortfolioResult:
    """`mirvon.price_portfolio` with ``PortfolioResult.sensitivities`` filled, `by` in front."""
    dataset = check_book_sensitivities(dataset, model, state, expressions)
    base = price_portfolio(events, dataset, model, by=by, priced_track=priced_track, expressions=expressions,
                           statistics=statistics, workers=workers)
    table = as_table(events)
    if table is None:
        raise TypeError(f"events must be a table with a {by!r} column, not {type(events).__name__}")
    # Only the contracts that priced go on, as a book of their own: one that
    # the engine cannot take (a null quantity) would fail the book's batch.
    contracts = _priced_part(Contracts.of(table, by), base.prices)
    parts: list[pa.Table] = []
    bumped = np.ones(len(contracts), bool)
    if model == "fixed":
        exact = _exact_book_part(contracts, dataset, expressions, priced_track, workers)
        parts.append(exact)
        bumped[exact.column("contract").to_numpy()] = False  # left: contracts with phrases or snappers
    else:
        tracks = None if priced_track is None else [priced_track]
        own = [(g, own_run(read_events(contracts.rows(g, g + 1), tracks), dataset, model, expressions, None)[1])
               for g in range(len(contracts))]
        parts += [_with_position(_table(rows), g) for g, rows in own]
    if bumped.any():
        factors, up, down = _book_bumps(contracts, dataset, model, expressions=expressions, priced_track=priced_track, workers=workers)
        for g in np.flatnonzero(bumped).tolist():
            parts.append(_with_position(_table(_bumped_rows(factors, (u[g] for u in up), (d[g] for d in down))), g))
    empty = _with_position(_table([]), 0)
    table = pa.concat_tables([empty, *parts]).combine_chunks()
    # Contract by contract, each contract's rows in the order a single contract's table has them.
    table = table.take(np.argsort(table.column("contract").to_numpy(), kind="stable"))
    ids = contracts.ids.take(table.column("contract"))
    base.sensitivities = table.drop_columns(["contract"]).add_column(0, by, ids)
    return base


def _priced_part(contracts: Contracts, prices: pa.Table) -> Contracts:
    """The contracts of `contracts` that have a price in `prices` (one row per contract, in order)."""
    positions = np.flatnonzero(pc.is_valid(prices.column("price")).to_numpy(zero_copy_only=False))
    rows, offsets = contracts.rows_of(positions)
    return Contracts(contracts.table.take(rows), offsets, contracts.ids.take(positions))


def _with_position(table: pa.Table, g: int) -> pa.Table:
    return table.add_column(0, "contract", pa.array(np.full(table.num_rows, g, np.int64)))


def _exact_book_part(contracts: Contracts, dataset: dict[str, Any], expressions: Any, priced_track: Optional[str],
                     workers: Optional[int]) -> pa.Table:
    """The exact pass over the whole book in one native call; contracts it refuses have no rows."""
    batch, key = _book_batch(contracts, priced_track)
    _, table = exact_book(batch, contracts.offsets, dataset, expressions, priced_track=key, workers=workers)
    return table


def risk_by_factor(sensitivities: pa.Table) -> pa.Table:
    """The sum over contracts per (asset, quantity, node, order), sorted by those keys."""
    keys = ["asset", "quantity", "node", "order"]
    summed = sensitivities.group_by(keys, use_threads=False).aggregate([("value", "sum")])
    table = pa.table({**{k: summed.column(k) for k in keys}, "value": summed.column("value_sum")})
    return table.sort_by([(k, "ascending") for k in keys])


__all__ = [
    "GRID_QUANTITY",
    "SENSITIVITY_SCHEMA",
    "check_book_sensitivities",
    "check_sensitivities",
    "contract_sensitivities",
    "price_portfolio_with_sensitivities",
    "price_with_sensitivities",
    "risk_by_factor",
]
