"""Price a whole book of contracts held in one table, on every core.

A book is one events table with an extra column (``by``) naming each row's
contract. `mirvon.book_pricing.price_contracts` prices a book, or any part of
one made of whole contracts; here it runs once for the native models (whose
book entry spreads the contracts over native threads) and once per chunk of
contracts on worker processes for the Monte Carlo model, whose paths are
Python code.
"""

from __future__ import annotations

from typing import Any, Callable, Iterable, Optional, Union

import numpy as np
import pyarrow as pa

from mirvon import event_input, workers as pool
from mirvon.book import Contracts
from mirvon.book_pricing import PricingJob, price_contracts, price_cut
from mirvon.book_results import TABLE_STATISTICS, TableStatistic
from mirvon.grid_sizing import DEFAULT_ACCURACY, check_accuracy
from mirvon.pricing import Model, engine, statistic_names
from mirvon.progress import progress_bar

DatasetArg = Union[dict[str, Any], Callable[[Any], dict[str, Any]]]

#: Chunks per worker process: enough to keep every worker busy when contracts differ in cost.
CHUNKS_PER_WORKER = 4


class PortfolioResult:
    """The prices of a book, one row per contract, and the statistics asked for."""

    def __init__(self, prices: pa.Table, statistics: dict[str, pa.Table]) -> None:
        #: Columns: the contract column, "price" (float64, null on failure) and
        #: "error" (the exception's type and text, null on success).
        self.prices = prices
        #: The cashflows of every priced contract (the table of
        #: `mirvon.Result.cashflows`) with the contract column in front;
        #: None unless "CASHFLOW" was asked for.
        self.cashflows: Optional[pa.Table] = statistics.get("CASHFLOW")
        #: As `cashflows`, for "CHOICES".
        self.choices: Optional[pa.Table] = statistics.get("CHOICES")
        #: Every priced contract's sensitivities (see `mirvon.risk`) with the
        #: contract column in front; None unless asked for.
        self.sensitivities: Optional[pa.Table] = None

    def risk_by_factor(self) -> pa.Table:
        """The book's sensitivities summed per (asset, quantity, node, order)."""
        from mirvon.risk import risk_by_factor  # risk builds on this module

        if self.sensitivities is None:
            raise ValueError("the book was priced without sensitivities=True")
        return risk_by_factor(self.sensitivities)

    def __repr__(self) -> str:
        failed = self.prices.num_rows - self.prices.column("error").null_count
        return f"PortfolioResult({self.prices.num_rows} contracts, {failed} failed)"


def check_options(model: str, state: Any, statistics: Iterable[str]) -> tuple[str, ...]:
    """The statistics as a tuple, after refusing options that no contract could be priced with."""
    engine(model)
    if model == "mc" and not callable(state):
        raise TypeError("state must be a callable taking a contract's id and returning a fresh Monte Carlo model object")
    chosen = statistic_names(statistics)
    unknown = [name for name in chosen if name not in TABLE_STATISTICS]
    if unknown:
        raise ValueError(f"a portfolio returns the statistics {list(TABLE_STATISTICS)} as tables, not {unknown}")
    return chosen


def price_portfolio(
    events: Any,
    dataset: DatasetArg,
    model: Model,
    *,
    by: str = "contract",
    priced_track: Optional[str] = None,
    expressions: Any = None,
    state: Any = None,
    statistics: Iterable[TableStatistic] = (),
    workers: Optional[int] = None,
    progress: bool = False,
    accuracy: float = DEFAULT_ACCURACY,
    sensitivities: bool = False,
) -> PortfolioResult:
    """Price every contract of a book; one contract's failure never stops the others.

    `events`: any table that `mirvon.events` reads, with the five event
    columns and the contract column named by `by` (of any type). A contract
    is the rows with one value of `by`, in their order in the table; its
    tracks are numbered by first appearance in its own rows, so its first
    row's track is priced, or the track named `priced_track` in every
    contract (a contract without it fails).

    `dataset` and `expressions`: one dict for all contracts, or a callable
    taking a contract's id and returning its dict. `state`: for "mc", a
    callable taking a contract's id and returning a fresh model object.
    `statistics`: "CASHFLOW" and "CHOICES", returned as tables.

    `workers`: native threads for "fixed", "blackscholes" and "hullwhite",
    processes for "mc"; None uses every core this process may use, 1 prices
    on the calling thread. `progress`: show a progress bar on stderr.
    Ctrl-C stops every worker and raises KeyboardInterrupt.

    On the grid models each contract is guarded and, without an "FD"
    section, given a grid sized for its own length and `accuracy`, as
    `mirvon.price` does: a contract the guards refuse gets their ValueError.
    `sensitivities`: also fill ``PortfolioResult.sensitivities`` (see `mirvon.risk`).
    """
    if sensitivities:
        from mirvon.risk import price_portfolio_with_sensitivities  # risk builds on this module

        return price_portfolio_with_sensitivities(events, dataset, model, by=by, priced_track=priced_track,
                                                  expressions=expressions, state=state, statistics=statistics,
                                                  workers=workers)
    chosen = check_options(model, state, statistics)
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise ValueError(f"workers must be a positive int or None (every core), not {workers!r}")
    table = event_input.as_table(events)
    if table is None:
        raise TypeError(f"events must be a table with a {by!r} column, not {type(events).__name__}")
    # Wrong column types are the whole book's problem: report them at once.
    event_input.events(table.slice(0, 0))
    check_accuracy(accuracy)
    if model != "mc":
        job = PricingJob(model, by, dataset, expressions, state, chosen, priced_track, threads=workers, accuracy=accuracy)
        contracts = Contracts.of(table, by)
        with progress_bar(len(contracts), progress) as report:
            return PortfolioResult(*price_cut(contracts, job, report))
    return _price_on_processes(table, PricingJob(model, by, dataset, expressions, state, chosen, priced_track), workers, progress)


def _price_on_processes(table: pa.Table, job: PricingJob, workers: Optional[int], progress: bool) -> PortfolioResult:
    contracts = Contracts.of(table, job.by)
    n_workers = pool.default_workers() if workers is None else workers
    n_chunks = min(len(contracts), n_workers * CHUNKS_PER_WORKER)
    if n_workers == 1 or n_chunks == 0:
        with progress_bar(len(contracts), progress) as report:
            return PortfolioResult(*price_cut(contracts, job, report))
    # Whole contracts per chunk; the function carries the chunks' row
    # bounds only, never the table, so nothing large is pickled.
    contract_bounds = np.linspace(0, len(contracts), n_chunks + 1).astype(np.int64)
    row_bounds = contracts.offsets[contract_bounds]

    def price_chunk(book: pa.Table, chunk: int) -> tuple[pa.Table, dict[str, pa.Table]]:
        start, stop = int(row_bounds[chunk]), int(row_bounds[chunk + 1])
        return price_contracts(book.slice(start, stop - start), job)

    with progress_bar(len(contracts), progress) as report:
        done = [0]

        def chunk_done(chunk: int) -> None:
            done[0] += int(contract_bounds[chunk + 1] - contract_bounds[chunk])
            if report is not None:
                report(done[0])

        parts = pool.map_chunks(price_chunk, contracts.table, n_chunks, n_workers, chunk_done)
    prices = pa.concat_tables([p for p, _ in parts]).combine_chunks()
    return PortfolioResult(
        prices, {name: pa.concat_tables([s[name] for _, s in parts]).combine_chunks() for name in job.statistics}
    )


__all__ = [
    "PortfolioResult",
    "PricingJob",
    "TABLE_STATISTICS",
    "TableStatistic",
    "check_options",
    "price_contracts",
    "price_portfolio",
]
