"""Price every contract of one table: the function that the local pool and Spark both run.

`price_contracts(table, job)` cuts the table into contracts (`mirvon.book`),
prices them and shapes the results (`mirvon.book_results`). The native
models price the whole table in one call of the engine's book entry, which
parses the market once and spreads the contracts over native threads. The
Monte Carlo model is Python code, so its contracts are priced one by one;
the caller spreads them over processes (`mirvon.workers`).

A contract's failure never stops the others: values the engine cannot take
(a sub-millisecond time, a null quantity), a missing priced track, a dataset
callable that raises, and every engine error land in that contract's row.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Callable, Optional

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _mirvon
from mirvon import event_input
from mirvon.arrays import Bools, Ints
from mirvon.book import Contracts
from mirvon.book_results import TABLE_STATISTICS, PricedContracts, Records, error_text
from mirvon.grid_guards import book_refusals
from mirvon.grid_sizing import DEFAULT_ACCURACY
from mirvon.pricing import GRID_MODELS, STATISTICS, Model, grid_run, price_events, with_millis, with_statistics

#: Called with the number of contracts finished so far.
ProgressCallback = Callable[[int], None]


@dataclasses.dataclass(frozen=True)
class PricingJob:
    """Everything that prices a book's contracts, apart from their rows."""

    model: Model
    by: str = "contract"
    dataset: Any = None
    expressions: Any = None
    state: Any = None
    statistics: tuple[str, ...] = ()
    priced_track: Optional[str] = None
    #: A column whose ascending order is the order of the rows; None when the
    #: table's own order is the order (Spark does not keep rows in order).
    row_order: Optional[str] = None
    #: Native threads for the book entry; None for the cores this process may use.
    threads: Optional[int] = None
    #: The relative error a grid sized for a contract aims at (grid models, datasets without "FD").
    accuracy: float = DEFAULT_ACCURACY


def price_contracts(table: pa.Table, job: PricingJob, progress: Optional[ProgressCallback] = None) -> tuple[pa.Table, dict[str, pa.Table]]:
    """(prices, statistics) for every contract of `table`.

    `prices` has the columns `job.by`, "price" and "error", one row per
    contract in order of first appearance; `statistics` maps each name of
    `job.statistics` to its table (`mirvon.Result`'s, the contract column in
    front).
    """
    return price_cut(Contracts.of(table, job.by, job.row_order), job, progress)


def price_cut(contracts: Contracts, job: PricingJob, progress: Optional[ProgressCallback] = None) -> tuple[pa.Table, dict[str, pa.Table]]:
    """`price_contracts` of a book already cut into contracts."""
    if job.model == "mc":
        parts = [_price_one_by_one(contracts, job, progress)]
    else:
        parts = _price_native(contracts, job, progress)
    return PricedContracts.tables(parts, job.by, contracts.ids, job.statistics)


def _converted(contracts: Contracts, first: int, stop: int, problems: list[tuple[int, str]]) -> list[tuple[int, int, pa.RecordBatch]]:
    """The events batches of contracts first..stop-1, split around contracts whose values the engine cannot take.

    The whole range converts in one pass unless some contract has a bad
    value; then the range is halved until each bad contract stands alone,
    so that a few bad contracts cost a few passes, not one per contract.
    """
    try:
        return [(first, stop, event_input.events(contracts.rows(first, stop)))]
    except ValueError as exc:
        if stop - first == 1:
            problems.append((first, error_text(exc)))
            return []
    middle = (first + stop) // 2
    return _converted(contracts, first, middle, problems) + _converted(contracts, middle, stop, problems)


class _Counter:
    """Sums the progress of the book calls that price one table in turn."""

    def __init__(self, progress: Optional[ProgressCallback]) -> None:
        self.progress = progress
        self.done = 0

    def callback(self) -> Optional[ProgressCallback]:
        if self.progress is None:
            return None
        base, report = self.done, self.progress
        return lambda finished: report(base + finished)

    def add(self, count: int) -> None:
        self.done += count
        if self.progress is not None and count:
            self.progress(self.done)


def _price_native(contracts: Contracts, job: PricingJob, progress: Optional[ProgressCallback]) -> list[PricedContracts]:
    problems: list[tuple[int, str]] = []
    runs = _converted(contracts, 0, len(contracts), problems) if len(contracts) else [(0, 0, event_input.events(contracts.table))]
    counter = _Counter(progress)
    parts = []
    if problems:
        positions, texts = zip(*problems)
        parts.append(PricedContracts.refused(np.array(positions, np.int64), list(texts), job.statistics))
        counter.add(len(problems))
    for first, stop, batch in runs:
        parts += _price_run(contracts.part(first, stop), batch, first, job, counter)
    return parts


def _lacking_track(batch: pa.RecordBatch, offsets: Ints, name: str) -> tuple[Optional[int], Bools]:
    """(the track's key in the batch, per contract: no row books on it)."""
    track = event_input.dictionary_column(batch, "track")
    found = pc.index(track.dictionary, name).as_py()
    n = len(offsets) - 1
    if found is None or found < 0:
        return None, np.ones(n, bool)
    on_track = pc.equal(track.indices, pa.scalar(found, track.indices.type)).fill_null(False).to_numpy(zero_copy_only=False)
    contract = np.repeat(np.arange(n, dtype=np.int64), np.diff(offsets))
    return found, np.bincount(contract[on_track], minlength=n) == 0


def _price_run(contracts: Contracts, batch: pa.RecordBatch, first: int, job: PricingJob, counter: _Counter) -> list[PricedContracts]:
    """Price contracts whose events `batch` holds; `first` is the position of the first of them in the whole book."""
    n = len(contracts)
    positions = np.arange(first, first + n, dtype=np.int64)
    refusals: list[Optional[str]] = [None] * n
    track_key = None
    if job.priced_track is not None:
        track_key, lacking = _lacking_track(batch, contracts.offsets, job.priced_track)
        for g in np.flatnonzero(lacking).tolist():
            refusals[g] = f"ValueError: the contract has no track {job.priced_track!r} to price"
    dataset = job.dataset if callable(job.dataset) else with_millis(job.dataset)
    if not _per_contract(job, dataset):
        # One dataset and one grid for every contract: the grid guards look at the whole book at once.
        refusals = _first_refusals(refusals, book_refusals(batch, contracts.offsets, dataset, job.model))
        group = _Group(dataset, {} if job.expressions is None else job.expressions, np.arange(n))
        return [_price_group(group, contracts, batch, positions, track_key, refusals, job, counter)]

    groups, failed = _groups(contracts, batch, dataset, job, refusals)
    parts = []
    if failed:
        local, texts = zip(*failed)
        parts.append(PricedContracts.refused(positions[list(local)], list(texts), job.statistics))
        counter.add(len(failed))
    for group in groups:
        parts.append(_price_group(group, contracts, batch, positions, track_key, refusals, job, counter))
    return parts


def _first_refusals(first: list[Optional[str]], then: list[Optional[str]]) -> list[Optional[str]]:
    """Per contract, the first of two refusals; books usually have none, which costs no loop."""
    if then.count(None) == len(then):
        return first
    return [a or b for a, b in zip(first, then)]


def _per_contract(job: PricingJob, dataset: Any) -> bool:
    """Whether contracts may run on datasets of their own: the caller's callables, or grids sized for each contract."""
    sized = job.model in GRID_MODELS and isinstance(dataset, dict) and "FD" not in dataset
    return callable(dataset) or callable(job.expressions) or sized


@dataclasses.dataclass
class _Group:
    """Contracts (positions within a run) priced on one dataset with one set of expressions."""

    dataset: Any
    expressions: Any
    members: Any  # a list while the groups are formed, then an int64 array


def _groups(
    contracts: Contracts, batch: pa.RecordBatch, dataset: Any, job: PricingJob, refusals: list[Optional[str]]
) -> tuple[list[_Group], list[tuple[int, str]]]:
    """Contracts grouped by the dataset and expressions they run on; and the contracts refused on the way.

    A contract's dataset is the callable's for it, and on a grid model the
    grid sized for it (when the dataset has none) and checked by the grid
    guards; contracts whose datasets hold the same grid over the same caller
    object share one engine call.
    """
    by_inputs: dict[tuple[int, Any, int], _Group] = {}
    failed: list[tuple[int, str]] = []
    for g, contract in enumerate(contracts.ids.to_pylist()):
        refusal = refusals[g]
        if refusal is not None:
            failed.append((g, refusal))
            continue
        try:
            own = with_millis(job.dataset(contract)) if callable(job.dataset) else dataset
            expressions = job.expressions(contract) if callable(job.expressions) else job.expressions
            start, stop = int(contracts.offsets[g]), int(contracts.offsets[g + 1])
            run_dataset, grid = grid_run(batch.slice(start, stop - start), own, job.model, job.accuracy)
        except Exception as exc:
            failed.append((g, error_text(exc)))
            continue
        expressions = {} if expressions is None else expressions
        group = by_inputs.setdefault((id(own), grid, id(expressions)), _Group(run_dataset, expressions, []))
        group.members.append(g)
    groups = list(by_inputs.values())
    for group in groups:
        group.members = np.array(group.members, np.int64)
    return groups, failed


def _price_group(
    group: _Group,
    contracts: Contracts,
    batch: pa.RecordBatch,
    positions: Ints,
    track_key: Optional[int],
    refusals: list[Optional[str]],
    job: PricingJob,
    counter: _Counter,
) -> PricedContracts:
    if len(group.members) == len(contracts):
        events, offsets = batch, contracts.offsets
    else:
        rows, offsets = contracts.rows_of(group.members)
        events = batch.take(pa.array(rows, pa.int64()))
    flags = sum(STATISTICS[name] for name in job.statistics)
    prices, cashflows, choices = _mirvon.price_book(
        events,
        offsets,
        group.dataset,
        group.expressions,
        job.model,
        priced_track=track_key,
        errors=None if refusals.count(None) == len(refusals) else [refusals[g] for g in group.members.tolist()],
        flags=flags,
        threads=job.threads,
        progress=counter.callback(),
    )
    counter.add(len(group.members))
    members = positions[group.members]
    records = {"CASHFLOW": cashflows, "CHOICES": choices}
    return PricedContracts(
        members,
        prices.column("price"),
        prices.column("error"),
        {name: Records.of_book(records[name], events, offsets, members) for name in job.statistics},
    )


def _price_one_by_one(contracts: Contracts, job: PricingJob, progress: Optional[ProgressCallback]) -> PricedContracts:
    """Monte Carlo: each contract on its own, with its own model object."""
    n = len(contracts)
    prices: list[Optional[float]] = [None] * n
    errors: list[Optional[str]] = [None] * n
    records: dict[str, list[Records]] = {name: [] for name in job.statistics}
    shared = None if callable(job.dataset) else with_statistics(with_millis(job.dataset), job.model, job.statistics)
    tracks = None if job.priced_track is None else [job.priced_track]
    for g, contract in enumerate(contracts.ids.to_pylist()):
        rows = contracts.rows(g, g + 1)
        try:
            if tracks is not None and job.priced_track not in pc.unique(event_input.column(rows, "track").cast(pa.string())).to_pylist():
                raise ValueError(f"the contract has no track {job.priced_track!r} to price")
            batch = event_input.events(rows, tracks)
            dataset = shared if shared is not None else with_statistics(with_millis(job.dataset(contract)), job.model, job.statistics)
            expressions = job.expressions(contract) if callable(job.expressions) else job.expressions
            result = price_events(batch, dataset, job.model, expressions=expressions, state=job.state(contract))
        except BaseException as exc:
            # The engine's abort on a broken invariant derives from BaseException; it
            # is one contract's failure, unlike KeyboardInterrupt or SystemExit.
            if not isinstance(exc, (Exception, _mirvon.__engine_abort)):
                raise
            errors[g] = error_text(exc)
        else:
            prices[g] = result.price
            for name, parts in records.items():
                parts.append(Records.of_contract(getattr(result, TABLE_STATISTICS[name]), g))
        if progress is not None:
            progress(g + 1)
    return PricedContracts(
        np.arange(n, dtype=np.int64),
        pa.array(prices, pa.float64()),
        pa.array(errors, pa.string()),
        {name: _joined(parts) for name, parts in records.items()},
    )


def _joined(parts: list[Records]) -> Records:
    if not parts:
        return Records.empty()
    return Records(pa.concat_tables([r.table for r in parts]), np.concatenate([r.positions for r in parts]))


__all__ = ["PricingJob", "ProgressCallback", "price_contracts", "price_cut"]
