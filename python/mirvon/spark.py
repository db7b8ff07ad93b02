"""Price a book held in a Spark DataFrame on the executors, many whole contracts per Python call.

`price_portfolio(df, dataset, model, by="contract", ...)` gives a DataFrame
of `by`, "price" and "error", one row per contract, in no particular order;
`cashflows(df, ...)` gives every contract's cashflows with the columns of
`mirvon.PortfolioResult.cashflows`, and `sensitivities(df, ...)` those of
`mirvon.PortfolioResult.sensitivities`. Each runs, on chunks of whole
contracts, the very function that the local `mirvon.price_portfolio` runs on
a book (`mirvon.portfolio.price_contracts`, and for sensitivities
`mirvon.risk.price_portfolio_with_sensitivities`), so a contract prices on
Spark exactly as it prices locally.

How a book reaches Python (`map_contracts`): the DataFrame is hash
partitioned on `by`, so that a contract never straddles two partitions, and
each partition is sorted by (`by`, row order), so that every contract's rows
arrive together and in order. ``mapInArrow`` then streams each partition's
Arrow batches to one Python call, which cuts them at contract boundaries into
chunks of whole contracts and prices each chunk with one call of the pricing
function. Spark's cost per Python call is paid per partition, never per
contract, and only one chunk is held in memory at a time.

Spark's types reach the chunks as Arrow types that `mirvon.events` reads:

- strings arrive as plain strings (Spark has no dictionary type) and are
  dictionary-encoded per chunk;
- a TimestampType column arrives as microseconds since the epoch with the
  session's time zone attached: each value keeps its instant whatever
  ``spark.sql.session.timeZone`` is, and that instant is priced. But Spark
  makes such a column from a naive input (a pyarrow or pandas timestamp
  without zone, a Python datetime without tzinfo, a text) by reading it as
  wall time in the session zone, so the same naive table prices differently
  from the local `mirvon.price_portfolio` (which reads naive times as UTC)
  unless the session zone is UTC. Give zone-aware times, or times as
  milliseconds in a long column;
- a TimestampNTZType column arrives without zone and is read as UTC;
- a DateType column is midnight UTC of that date; a long column is
  milliseconds since the epoch;
- a time with a sub-millisecond part fails its contract.

Row order: the engine walks a contract's events in row order, and a shuffle
keeps no order. Without `order_by`, the rows are numbered
(``monotonically_increasing_id``, which follows the DataFrame's order as it
is computed) before the shuffle; that order is the table's order only when the
DataFrame was read or built in that order and has not been through a shuffle
since. `order_by` names a column whose ascending order is the order of each
contract's rows; a contract where that column is null or repeats a value has
no defined order and fails.

On a cluster, the executors run the engine: install this package (with its
compiled extension, built for the executors' platform and Python) on every
executor, for instance with ``pip install mirvon-basic`` in the executors'
image or an environment shipped with ``spark.archives``; set
``PYSPARK_PYTHON`` to that environment's interpreter. Callables passed as
`dataset`, `expressions` or `state` travel to the executors with Spark's
cloudpickle.
"""

from __future__ import annotations

import time
from typing import Any, Callable, Iterable, Iterator, Optional

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from mirvon import event_input
from mirvon.arrays import Ints
from mirvon.book import Contracts
from mirvon.grid_sizing import DEFAULT_ACCURACY, check_accuracy
from mirvon.portfolio import PricingJob, check_options, price_contracts
from mirvon.pricing import Model
from mirvon.result import RESULT_TABLE_SCHEMA
from mirvon.event_input import Array
from mirvon.risk import SENSITIVITY_SCHEMA, check_book_sensitivities, price_portfolio_with_sensitivities

#: The column that carries each row's position through the shuffle when no `order_by` is given.
ROW_ORDER = "__mirvon_row__"

#: Work (CPU time) per Python call that the default chunk size aims at: long enough that
#: the fixed cost of a call (cutting, dictionaries, result tables) is a few
#: percent, short enough that a chunk's rows and results stay small.
SECONDS_PER_CALL = 0.025
#: Contracts in the first call of a partition, before their cost is known.
FIRST_CALL_CONTRACTS = 64


class _CallSize:
    """Contracts per call: fixed when the caller says so, else sized to take `SECONDS_PER_CALL`."""

    def __init__(self, contracts_per_call: Optional[int]) -> None:
        self.fixed = contracts_per_call
        self.contracts = 0
        self.seconds = 0.0

    def next(self) -> int:
        if self.fixed is not None:
            return self.fixed
        if self.seconds <= 0.0:
            return FIRST_CALL_CONTRACTS
        return max(1, int(SECONDS_PER_CALL * self.contracts / self.seconds))

    def record(self, contracts: int, seconds: float) -> None:
        self.contracts += contracts
        self.seconds += seconds


def _contract_starts(key: Array, previous: Optional[Array]) -> Ints:
    """Positions in `key` where a contract begins, given that the rows arrive grouped by contract.

    `previous` is the key of the row just before (None at the start of a
    partition). Keys are compared as `Contracts` tells contracts apart (nulls
    alike, by value), by dictionary-encoding them.
    """
    both = key if previous is None else pa.concat_arrays([previous, key])
    codes = both.dictionary_encode(null_encoding="encode").indices.to_numpy(zero_copy_only=False)
    starts = np.flatnonzero(np.diff(codes, prepend=-1))
    # With the previous row in front, its own start is dropped and the rest shift back by one.
    return starts if previous is None else starts[1:] - 1


def _chunks_of_whole_contracts(batches: Iterable[pa.RecordBatch], by: str, size: _CallSize) -> Iterator[tuple[pa.Table, int]]:
    """The rows of `batches` (grouped by contract) cut into tables of `size.next()` whole contracts: (table, contracts)."""
    pending: list[pa.RecordBatch] = []
    #: Row offsets within the pending rows where a contract begins.
    starts: list[int] = []
    rows = 0
    previous: Optional[Array] = None
    for batch in batches:
        if batch.num_rows == 0:
            continue
        key = batch.column(by)
        starts.extend((_contract_starts(key, previous) + rows).tolist())
        previous = key.slice(batch.num_rows - 1)
        pending.append(batch)
        rows += batch.num_rows
        # A chunk is cut only where a later contract has begun, so the last
        # pending contract, whose rows may go on in the next batch, stays.
        while len(starts) > (wanted := size.next()):
            cut = starts[wanted]
            table = pa.Table.from_batches(pending)
            yield table.slice(0, cut), wanted
            pending = table.slice(cut).to_batches()
            starts = [s - cut for s in starts[wanted:]]
            rows -= cut
    if rows:
        yield pa.Table.from_batches(pending), len(starts)


def _without_unordered(chunk: pa.Table, by: str, order_by: str) -> tuple[pa.Table, pa.Table]:
    """(the contracts whose `order_by` orders their rows, (by, "error") of those where it does not).

    The rows arrive sorted by (`by`, `order_by`); a null or a value met twice
    within a contract leaves the order of some rows to chance, which a
    shuffle would make differ from run to run.
    """
    contracts = Contracts.of(chunk, by)
    order = chunk.column(order_by)
    same_contract = contracts.contract_of_rows()
    tied = pc.equal(order.slice(1), order.slice(0, len(order) - 1)).fill_null(False).to_numpy(zero_copy_only=False)
    bad_rows = order.is_null().to_numpy(zero_copy_only=False)
    bad_rows[1:] |= tied & (same_contract[1:] == same_contract[:-1])
    bad = np.zeros(len(contracts), bool)
    bad[same_contract[bad_rows]] = True
    error = f"ValueError: the order_by column {order_by!r} is null or repeats a value within the contract, so its rows have no order"
    refused = pa.table({by: contracts.ids.filter(bad), "error": pa.array([error] * int(bad.sum()), pa.string())})
    if not bad.any():
        return chunk, refused
    return chunk.filter(pa.array(~bad[same_contract])), refused


def map_contracts(
    df: Any,
    function: Callable[[pa.Table, pa.Table], pa.Table],
    schema: Any,
    *,
    by: str = "contract",
    order_by: Optional[str] = None,
    contracts_per_call: Optional[int] = None,
) -> Any:
    """A DataFrame of `schema`: `function` applied to chunks of whole contracts of `df`, on the executors.

    `function` takes a pyarrow Table holding some whole contracts, each
    contract's rows together and in order (by `order_by` ascending, or in
    the DataFrame's order), and a Table of (`by`, "error") naming the
    contracts left out because `order_by` is null or repeats a value within
    them; it returns a Table with the columns of `schema` (a Spark
    StructType). `contracts_per_call`: contracts per call of `function`;
    None sizes the calls to about `SECONDS_PER_CALL` each.
    """
    from pyspark.sql import functions
    from pyspark.sql.pandas.types import to_arrow_schema

    if by not in df.columns:
        raise KeyError(f"the DataFrame has no contract column {by!r}; its columns are {df.columns}")
    if order_by is not None and order_by not in df.columns:
        raise KeyError(f"the DataFrame has no order_by column {order_by!r}; its columns are {df.columns}")
    if contracts_per_call is not None and (
        isinstance(contracts_per_call, bool) or not isinstance(contracts_per_call, int) or contracts_per_call < 1
    ):
        raise ValueError(f"contracts_per_call must be a positive int or None, not {contracts_per_call!r}")
    checked = order_by is not None
    if order_by is None:
        order_by = ROW_ORDER
        df = df.withColumn(ROW_ORDER, functions.monotonically_increasing_id())
    large = df.sparkSession.conf.get("spark.sql.execution.arrow.useLargeVarTypes", "false").lower() == "true"
    # Spark takes timestamps back in microseconds only; the zone is free.
    output_schema = to_arrow_schema(schema, timezone="UTC", prefers_large_types=large)

    def run(batches: Iterable[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        size = _CallSize(contracts_per_call)
        for chunk, contracts in _chunks_of_whole_contracts(batches, by, size):
            # CPU time, not wall time: on a busy executor the wall clock
            # counts the waits for a core and would shrink the calls.
            start = time.process_time()
            if checked:
                chunk, refused = _without_unordered(chunk, by, order_by)
            else:
                refused = pa.table({by: pa.array([], chunk.schema.field(by).type), "error": pa.array([], pa.string())})
            result = function(chunk, refused)
            size.record(contracts, time.process_time() - start)
            yield from result.cast(output_schema).to_batches()

    grouped = df.repartition(by).sortWithinPartitions(by, order_by)
    return grouped.mapInArrow(run, schema)


def _task_threads(df: Any, by: str) -> int:
    """The engine threads of one task, after checking the columns of `df` (no Spark job runs)."""
    from pyspark.sql.pandas.types import to_arrow_schema

    # Wrong column types are the whole book's problem: report them before any job runs.
    empty = to_arrow_schema(df.schema, timezone="UTC").empty_table()
    event_input.events(empty)
    Contracts.of(empty, by)
    # Spark gives each task its share of an executor's cores; the engine's threads stay within it.
    return int(df.sparkSession.conf.get("spark.task.cpus", "1"))


def _pricing_job(df: Any, model: Model, by: str, **options: Any) -> PricingJob:
    """The job that prices every contract of `df`, after the checks that need no Spark job."""
    check_options(model, options.get("state"), options.get("statistics", ()))
    check_accuracy(options.get("accuracy", DEFAULT_ACCURACY))
    # The rows reach the job grouped and in order, so the job needs no order column.
    return PricingJob(model, by, row_order=None, threads=_task_threads(df, by), **options)


def price_portfolio(
    df: Any,
    dataset: Any,
    model: Model,
    *,
    by: str = "contract",
    order_by: Optional[str] = None,
    priced_track: Optional[str] = None,
    expressions: Any = None,
    state: Any = None,
    contracts_per_call: Optional[int] = None,
    accuracy: float = DEFAULT_ACCURACY,
) -> Any:
    """A Spark DataFrame of (`by`, "price", "error"), one row per contract of `df`, in no particular order.

    The options mean what they mean for `mirvon.price_portfolio`; `order_by`
    and `contracts_per_call` are those of `map_contracts`. The statistics
    tables and `workers` have no counterpart here (Spark decides the
    parallelism; see `cashflows`). Nothing runs until the result is used.
    """
    from pyspark.sql.types import DoubleType, StringType, StructField, StructType

    job = _pricing_job(
        df, model, by, dataset=dataset, expressions=expressions, state=state, priced_track=priced_track, accuracy=accuracy
    )
    schema = StructType([df.schema[by], StructField("price", DoubleType()), StructField("error", StringType())])

    def price(contracts: pa.Table, refused: pa.Table) -> pa.Table:
        prices = price_contracts(contracts, job)[0]
        if refused.num_rows == 0:
            return prices
        unpriced = pa.table({by: refused.column(by), "price": pa.nulls(refused.num_rows, pa.float64()), "error": refused.column("error")})
        return pa.concat_tables([prices, unpriced.cast(prices.schema)])

    return map_contracts(df, price, schema, by=by, order_by=order_by, contracts_per_call=contracts_per_call)


def cashflows(
    df: Any,
    dataset: Any,
    model: Model,
    *,
    by: str = "contract",
    order_by: Optional[str] = None,
    priced_track: Optional[str] = None,
    expressions: Any = None,
    state: Any = None,
    contracts_per_call: Optional[int] = None,
    accuracy: float = DEFAULT_ACCURACY,
) -> Any:
    """A Spark DataFrame of every contract's cashflows, with the columns of `mirvon.PortfolioResult.cashflows`.

    The columns: `by`, then "row" (counted from 0 within the contract),
    "track", "time", "op", "quantity", "unit" and "value", computed on the
    executors, so that a cluster can project and aggregate them without
    collecting them. A contract that fails has no rows here; its error is in
    `price_portfolio`'s DataFrame. Options as for `price_portfolio`.
    """
    from pyspark.sql.pandas.types import from_arrow_schema
    from pyspark.sql.types import StructType

    job = _pricing_job(
        df,
        model,
        by,
        dataset=dataset,
        expressions=expressions,
        state=state,
        priced_track=priced_track,
        statistics=("CASHFLOW",),
        accuracy=accuracy,
    )
    schema = StructType([df.schema[by], *from_arrow_schema(RESULT_TABLE_SCHEMA).fields])

    def flows(contracts: pa.Table, refused: pa.Table) -> pa.Table:
        return price_contracts(contracts, job)[1]["CASHFLOW"]

    return map_contracts(df, flows, schema, by=by, order_by=order_by, contracts_per_call=contracts_per_call)


def sensitivities(
    df: Any,
    dataset: dict[str, Any],
    model: Model,
    *,
    by: str = "contract",
    order_by: Optional[str] = None,
    priced_track: Optional[str] = None,
    expressions: Optional[dict[str, Any]] = None,
    contracts_per_call: Optional[int] = None,
) -> Any:
    """A Spark DataFrame of every contract's sensitivities, with the columns of `mirvon.PortfolioResult.sensitivities`.

    The columns: `by`, then "asset", "quantity", "node", "order", "value"
    and "method" (see `mirvon.risk`), computed on the executors, each chunk
    of contracts in one exact pass or one book call per bumped dataset, as
    `mirvon.price_portfolio(..., sensitivities=True)` computes a book's. A
    contract that fails has no rows here; its error is in
    `price_portfolio`'s DataFrame. What the local book refuses (a Monte
    Carlo model, a dataset or expressions per contract, a grid without its
    "FD" section) is refused here before any job runs. Other options as for
    `price_portfolio`.
    """
    from pyspark.sql.pandas.types import from_arrow_schema
    from pyspark.sql.types import StructType

    market = check_book_sensitivities(dataset, model, None, expressions)
    threads = _task_threads(df, by)
    schema = StructType([df.schema[by], *from_arrow_schema(SENSITIVITY_SCHEMA).fields])

    def risk(contracts: pa.Table, refused: pa.Table) -> pa.Table:
        result = price_portfolio_with_sensitivities(
            contracts, market, model, by=by, priced_track=priced_track, expressions=expressions, state=None, statistics=(), workers=threads
        )
        assert result.sensitivities is not None
        return result.sensitivities

    return map_contracts(df, risk, schema, by=by, order_by=order_by, contracts_per_call=contracts_per_call)


__all__ = ["ROW_ORDER", "cashflows", "map_contracts", "price_portfolio", "sensitivities"]
