"""mirvon.spark: the same book on a local Spark session prices as the local pool does.

One session for the module (starting the JVM takes seconds), in a time zone
other than UTC so that a time read as wall time instead of an instant shows,
and with Arrow batches of a few rows, so that contracts straddle batches and
the cutting into whole contracts is exercised on every book.
"""

import os
import shutil
import sys

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest
from hypothesis import given, settings, strategies as st

import mirvon
from test_portfolio import BOOK, FAILING, SeededGBM, T, bond, contracts_table, dataset, mc_dataset

pyspark = pytest.importorskip("pyspark", reason="needs the spark extra (pip install '.[spark]')")

pytestmark = [
    pytest.mark.skipif(
        "libasan" in os.environ.get("LD_PRELOAD", ""),
        reason="Spark's JVM is not run with the AddressSanitizer runtime preloaded",
    ),
    pytest.mark.skipif(
        shutil.which("java") is None and not os.environ.get("JAVA_HOME"),
        reason="Spark needs Java (no java on PATH and no JAVA_HOME)",
    ),
]

SESSION_ZONE = "America/New_York"
ROWS_PER_ARROW_BATCH = 4


@pytest.fixture(scope="module")
def spark():
    from pyspark.sql import SparkSession

    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    session = (
        SparkSession.builder.master("local[2]")
        .appName("mirvon-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.sql.session.timeZone", SESSION_ZONE)
        .config("spark.sql.execution.arrow.maxRecordsPerBatch", str(ROWS_PER_ARROW_BATCH))
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    # The callables and classes these tests pass live in test modules, which
    # the Python workers must import, as a cluster's executors would.
    for module in ("conftest.py", "test_portfolio.py"):
        session.sparkContext.addPyFile(os.path.join(os.path.dirname(__file__), module))
    yield session
    session.stop()


def on_spark(spark, table, **options):
    import mirvon.spark

    return mirvon.spark.price_portfolio(spark.createDataFrame(table), **options).toArrow()


def locally(table, **options):
    return mirvon.price_portfolio(table, workers=1, **options).prices


def same_rows(remote, local):
    assert remote.schema == local.schema
    assert remote.sort_by("contract").equals(local.sort_by("contract"))


#: BOOK many times over, under text ids, with the failing contract's id null,
#: and a contract with a value the engine cannot take: more contracts than a
#: call takes, failures of both kinds among them, a null key.
MANY = {f"{key}-{copy}": rows for copy in range(4) for key, rows in BOOK.items()} | {"null quantity": [*bond(), ("bond", T, "+", None, "USD")]}
MANY_IDS = {f"{key}-0": None for key in FAILING}
MANY_FAILING = 4 * len(FAILING) + 1


OPTIONS = {
    "first track": dict(dataset=dataset()),
    "priced_track": dict(dataset=dataset(), priced_track="bond"),
    "dataset per contract": dict(dataset=lambda contract: dataset(0.01 * (contract % 4))),
}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
def test_spark_prices_the_book_as_the_local_pool(spark, options):
    # Interleaved rows: the shuffle must not reorder a contract's events.
    table = contracts_table(BOOK, interleave=True)
    same_rows(on_spark(spark, table, model="fixed", **options), locally(table, model="fixed", **options))


def test_monte_carlo_with_a_fresh_state_per_contract(spark):
    book = {c: [("fwd", c * 1000, "+", 1.0, "S"), ("fwd", 2 * c * 1000, "+", 1.0, "S")] for c in (4, 9, 6)}
    options = dict(dataset=mc_dataset(), model="mc", state=SeededGBM)
    table = contracts_table(book)
    same_rows(on_spark(spark, table, **options), locally(table, **options))


TIMES = {
    "timestamp UTC": lambda ms: pa.array(ms, pa.timestamp("ms", tz="UTC")),
    "timestamp Tokyo": lambda ms: pa.array(ms, pa.timestamp("ms", tz="Asia/Tokyo")),
    "timestamp us": lambda ms: pa.array(np.asarray(ms) * 1000, pa.timestamp("us", tz="UTC")),
    "int64 ms": lambda ms: pa.array(ms, pa.int64()),
}


@pytest.mark.parametrize("make_time", TIMES.values(), ids=TIMES.keys())
def test_instants_are_priced_whatever_the_session_zone(spark, make_time):
    assert spark.conf.get("spark.sql.session.timeZone") == SESSION_ZONE
    table = contracts_table({"a": bond(), "b": bond(coupon=1.0, payments=3)})
    table = table.set_column(2, "time", make_time(table.column("time").cast(pa.int64()).to_numpy()))
    remote = on_spark(spark, table, dataset=dataset(), model="fixed")
    expected = {"a": mirvon.price(bond(), dataset(), "fixed").price, "b": mirvon.price(bond(coupon=1.0, payments=3), dataset(), "fixed").price}
    assert dict(zip(remote.column("contract").to_pylist(), remote.column("price").to_pylist())) == expected


@pytest.mark.parametrize("function", ["price_portfolio", "cashflows", "sensitivities"])
def test_wrong_column_types_fail_before_any_job_runs(spark, function):
    import mirvon.spark

    frame = spark.createDataFrame(contracts_table(BOOK)).withColumn("quantity", pyspark.sql.functions.lit("x"))
    with pytest.raises(TypeError, match="'quantity': found string"):
        getattr(mirvon.spark, function)(frame, dataset(), "fixed")


def test_grid_guards_fail_their_contract_only(spark):
    from conftest import YEAR
    from test_grid_guards import T0, book_table, bs, share

    book = {"good": share(1.0), "disorder": [("P", T0 + YEAR, "+", 1.0, "S"), ("P", T0 + YEAR // 2, "+", 1.0, "S")]}
    table = book_table(book)
    options = dict(dataset=bs(), model="blackscholes")
    remote = on_spark(spark, table, **options)
    same_rows(remote, locally(table, **options))
    errors = dict(zip(remote.column("contract").to_pylist(), remote.column("error").to_pylist()))
    assert errors["good"] is None and errors["disorder"].startswith("ValueError: row 1: earlier than the row before it")
@pytest.mark.parametrize("contracts_per_call", [None, 1, 3])
def test_many_contracts_per_call_price_as_the_local_pool(spark, contracts_per_call):
    table = contracts_table(MANY, ids=MANY_IDS, interleave=True)
    options = dict(dataset=dataset(), model="fixed")
    remote = on_spark(spark, table, contracts_per_call=contracts_per_call, **options)
    local = locally(table, **options)
    same_rows(remote, local)
    assert remote.num_rows == len(MANY) and None in remote.column("contract").to_pylist()
    assert remote.column("error").null_count == len(MANY) - MANY_FAILING


def shuffled_with_sequence(spark, table):
    """The book as a DataFrame whose row order a shuffle has lost, with each row's position in "seq"."""
    table = table.append_column("seq", pa.array(np.arange(table.num_rows) * 10, pa.int64()))
    # Round robin deals neighbouring rows to different partitions.
    return spark.createDataFrame(table).repartition(3)


def test_order_by_restores_the_rows_of_a_shuffled_frame(spark):
    import mirvon.spark

    table = contracts_table(MANY, interleave=True)
    frame = shuffled_with_sequence(spark, table)
    options = dict(dataset=dataset(), model="fixed")
    same_rows(mirvon.spark.price_portfolio(frame, order_by="seq", **options).toArrow(), locally(table, **options))
    # Without it, the shuffled order is priced, which is not the book.
    unordered = mirvon.spark.price_portfolio(frame, **options).toArrow().sort_by("contract")
    assert not unordered.equals(locally(table, **options).sort_by("contract"))


@pytest.mark.parametrize("seq", [20, None], ids=["repeated", "null"])
def test_a_contract_that_order_by_does_not_order_fails_alone(spark, seq):
    import mirvon.spark

    table = contracts_table({1: bond(), 2: bond(coupon=1.0)})
    frame = shuffled_with_sequence(spark, table)
    from pyspark.sql import functions

    # Row 1 of contract 1 gets row 2's value, or none.
    broken = functions.when(functions.col("seq") == 10, functions.lit(seq).cast("long")).otherwise(functions.col("seq"))
    prices = mirvon.spark.price_portfolio(frame.withColumn("seq", broken), dataset(), "fixed", order_by="seq").toArrow()
    rows = dict(zip(prices.column("contract").to_pylist(), zip(prices.column("price").to_pylist(), prices.column("error").to_pylist())))
    assert rows[1][0] is None and "order_by column 'seq' is null or repeats a value" in rows[1][1]
    assert rows[2] == (mirvon.price(bond(coupon=1.0), dataset(), "fixed").price, None)


def spark_cashflows(spark, table, **options):
    import mirvon.spark

    flows = mirvon.spark.cashflows(spark.createDataFrame(table), **options).toArrow()
    # Spark hands times back in microseconds, in the session's zone: the same instants.
    return flows.set_column(3, "time", flows.column("time").cast(pa.timestamp("ms", tz="UTC")))


CASHFLOW_OPTIONS = {
    "shared dataset": dict(dataset=dataset(), model="fixed"),
    "dataset per contract, priced_track": dict(dataset=lambda contract: dataset(0.01 * len(contract or "")), model="fixed", priced_track="bond"),
}


@pytest.mark.parametrize("options", CASHFLOW_OPTIONS.values(), ids=CASHFLOW_OPTIONS.keys())
def test_cashflows_are_the_local_pools(spark, options):
    table = contracts_table(MANY, ids=MANY_IDS, interleave=True)
    remote = spark_cashflows(spark, table, contracts_per_call=3, **options)
    local = mirvon.price_portfolio(table, workers=1, statistics=("CASHFLOW",), **options).cashflows
    assert remote.schema == local.schema
    keys = [("contract", "ascending"), ("row", "ascending"), ("track", "ascending")]
    assert remote.sort_by(keys).equals(local.sort_by(keys))


def test_cashflows_aggregate_on_the_cluster(spark):
    import mirvon.spark
    from pyspark.sql import functions

    table = contracts_table(MANY)
    flows = mirvon.spark.cashflows(spark.createDataFrame(table), dataset(), "fixed")
    by_unit = flows.groupBy("unit").agg(functions.sum("value").alias("value")).toArrow()
    local = mirvon.price_portfolio(table, dataset(), "fixed", workers=1, statistics=("CASHFLOW",)).cashflows
    expected = local.group_by("unit").aggregate([("value", "sum")])
    assert dict(zip(by_unit.column("unit").to_pylist(), by_unit.column("value").to_pylist())) == pytest.approx(
        dict(zip(expected.column("unit").to_pylist(), expected.column("value_sum").to_pylist())), rel=1e-12
    )


#: A phrase: a contract paying it has no exact pass and takes its sensitivities by bumps.
TWICE_LEG = {"twice_leg": {"type": "phrase", "fn": lambda values: [2.0 * values[0]], "inp": ["leg"]}}
#: MANY with contracts of both methods in every chunk of a few contracts, and
#: a priced contract under the null key (a failing one has no sensitivities).
RISK_BOOK = MANY | {f"phrase-{copy}": [("p", T, "+", 2.0, "twice_leg"), ("p", 2 * T, "+", 1.0, "USD")] for copy in range(3)}
RISK_IDS = {"7-0": None}


def spark_sensitivities(spark, table, **options):
    import mirvon.spark

    return mirvon.spark.sensitivities(spark.createDataFrame(table), **options).toArrow()


def local_sensitivities(table, **options):
    return mirvon.price_portfolio(table, workers=1, sensitivities=True, **options).sensitivities


SENSITIVITY_OPTIONS = {
    "fixed, exact and bumped": dict(dataset=dataset(), model="fixed", expressions=TWICE_LEG),
    "fixed, priced_track": dict(dataset=dataset(), model="fixed", priced_track="bond"),
    "hullwhite grid": dict(
        dataset=dataset() | {"FD": {"N_X": 40, "MAX_X": 0.3, "TIMESTEP": 1 / 20}, "HW": {"MEANREV": 0.1, "VOL": 0.01}}, model="hullwhite"
    ),
}


@pytest.mark.parametrize("options", SENSITIVITY_OPTIONS.values(), ids=SENSITIVITY_OPTIONS.keys())
def test_sensitivities_are_the_local_pools(spark, options):
    table = contracts_table(RISK_BOOK, ids=RISK_IDS, interleave=True)
    remote = spark_sensitivities(spark, table, contracts_per_call=3, **options)
    local = local_sensitivities(table, **options)
    # Both hold each contract's rows together and in one order; the sort is stable.
    same_rows(remote, local)
    assert None in remote.column("contract").to_pylist()
    assert "null quantity" not in remote.column("contract").to_pylist()


def test_sensitivities_aggregate_on_the_cluster(spark):
    import mirvon.spark
    from pyspark.sql import functions

    table = contracts_table(RISK_BOOK)
    risk = mirvon.spark.sensitivities(spark.createDataFrame(table), dataset(), "fixed", expressions=TWICE_LEG)
    keys = ["asset", "quantity", "node", "order"]
    summed = risk.groupBy(*keys).agg(functions.sum("value").alias("value")).toArrow()
    local = mirvon.price_portfolio(table, dataset(), "fixed", expressions=TWICE_LEG, workers=1, sensitivities=True).risk_by_factor()
    assert summed.sort_by([(k, "ascending") for k in keys]).select(keys).equals(local.select(keys))
    assert summed.sort_by([(k, "ascending") for k in keys]).column("value").to_pylist() == pytest.approx(local.column("value").to_pylist(), rel=1e-12)


@pytest.mark.parametrize("contracts", [{9: bond()}, {}], ids=["one contract", "no contract"])
def test_books_of_one_and_of_no_contract(spark, contracts):
    table = contracts_table({9: bond()}).slice(0, len(contracts) * len(bond()))
    options = dict(dataset=dataset(), model="fixed")
    same_rows(on_spark(spark, table, **options), locally(table, **options))
    flows = spark_cashflows(spark, table, **options)
    assert flows.num_rows == (len(bond()) if contracts else 0)
    assert flows.column_names == ["contract", "row", "track", "time", "op", "quantity", "unit", "value"]
    risk = spark_sensitivities(spark, table, **options)
    same_rows(risk, local_sensitivities(table, **options))
    assert (risk.num_rows > 0) == bool(contracts)
    assert risk.column_names == ["contract", "asset", "quantity", "node", "order", "value", "method"]


REFUSED = {
    "no contract column": (dict(by="book"), KeyError, "no contract column 'book'"),
    "no order_by column": (dict(order_by="seq"), KeyError, "no order_by column 'seq'"),
    "contracts_per_call 0": (dict(contracts_per_call=0), ValueError, "contracts_per_call must be a positive int"),
}


@pytest.mark.parametrize("function", ["price_portfolio", "cashflows", "sensitivities"])
@pytest.mark.parametrize("options, error, message", REFUSED.values(), ids=REFUSED.keys())
def test_options_are_checked_before_any_job_runs(spark, function, options, error, message):
    import mirvon.spark

    frame = spark.createDataFrame(contracts_table(BOOK))
    with pytest.raises(error, match=message):
        getattr(mirvon.spark, function)(frame, dataset(), "fixed", **options)


BOOK_RISK_REFUSED = {
    "Monte Carlo": (dict(dataset=mc_dataset(), model="mc"), ValueError, "a Monte Carlo book has a model object per contract"),
    "dataset per contract": (dict(dataset=lambda contract: dataset(), model="fixed"), TypeError, "one dataset dict"),
    "expressions per contract": (dict(dataset=dataset(), model="fixed", expressions=lambda contract: {}), TypeError, "one expressions dict"),
    "grid without FD": (dict(dataset=dataset() | {"HW": {"MEANREV": 0.1, "VOL": 0.01}}, model="hullwhite"), ValueError, '"FD" section'),
}


@pytest.mark.parametrize("options, error, message", BOOK_RISK_REFUSED.values(), ids=BOOK_RISK_REFUSED.keys())
def test_what_a_book_cannot_take_sensitivities_of_is_refused_before_any_job_runs(spark, options, error, message):
    import mirvon.spark

    with pytest.raises(error, match=message):
        mirvon.spark.sensitivities(spark.createDataFrame(contracts_table(BOOK)), **options)


# Cutting a partition into whole contracts, away from Spark: keys sorted as
# Spark sorts them (nulls first), batches cut anywhere.
@settings(max_examples=200, deadline=None)
@given(
    st.lists(st.one_of(st.none(), st.integers(0, 6)), max_size=40).map(lambda keys: sorted(keys, key=lambda k: (k is not None, k or 0))),
    st.lists(st.integers(1, 7), min_size=1, max_size=40),
    st.integers(1, 5),
)
def test_partitions_are_cut_into_whole_contracts(keys, batch_sizes, contracts_per_call):
    from mirvon.spark import _CallSize, _chunks_of_whole_contracts

    table = pa.table({"contract": pa.array(keys, pa.int64()), "n": np.arange(len(keys))})
    batches, start = [], 0
    for size in batch_sizes * len(keys):
        if start >= len(keys):
            break
        batches.append(table.slice(start, size).combine_chunks().to_batches()[0])
        start += size
    chunks = list(_chunks_of_whole_contracts(batches, "contract", _CallSize(contracts_per_call)))
    assert [n for chunk, _ in chunks for n in chunk.column("n").to_pylist()] == list(range(len(keys)))
    seen = []
    for i, (chunk, contracts) in enumerate(chunks):
        own = pc.unique(chunk.column("contract")).to_pylist()
        assert contracts == len(own)
        assert contracts == contracts_per_call or i == len(chunks) - 1
        assert not set(own) & set(seen) and not (None in own and None in seen)
        seen += own
