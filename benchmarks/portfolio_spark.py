"""Time `mirvon.spark` on a local Spark session against Spark's own floor and the local pool.

The book is that of `benchmarks/portfolio.py` (N bonds of 20 payments). On
``master("local[2]")``, with the session started and the DataFrame cached
before any timing:

- priced: `mirvon.spark.price_portfolio(frame, dataset, "fixed")`, collected;
- floor: the same job with the pricing replaced by a function that returns
  one row per contract without pricing (same shuffle, same sort, same Arrow
  transfer to Python and back, same columns): what Spark costs by itself;
- local pool: `mirvon.price_portfolio(table, ..., workers=2)` on the same
  book, the same 2 cores;
- cashflows and sensitivities: `mirvon.spark.cashflows` and
  `mirvon.spark.sensitivities` on a smaller book, collected, against the
  local pool asked for the "CASHFLOW" statistic and for sensitivities;
- Python calls: how many times the pricing function ran, counted with a
  Spark accumulator in a separate run of the same job before the timing,
  which also starts the executors' Python workers.

Each figure is the best of several runs, the worst beside it; the variants
take turns so that a burst of load on a shared machine falls on all of them.

    python benchmarks/portfolio_spark.py [--bonds N] [--cashflow-bonds N] [--repeat R]
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
from typing import Optional

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from portfolio import book, dataset, timed


def start_session():
    """A local[2] session, or None when pyspark or Java is missing."""
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        return None
    try:
        from pyspark.sql import SparkSession
    except ImportError:
        return None
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = (
        SparkSession.builder.master("local[2]")
        .appName("mirvon-portfolio-benchmark")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.showConsoleProgress", "false")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def prices_schema(frame):
    from pyspark.sql.types import DoubleType, StringType, StructField, StructType

    return StructType([frame.schema["contract"], StructField("price", DoubleType()), StructField("error", StringType())])


def floor(frame):
    """The pricing job with the pricing left out: one row per contract, no price."""
    import mirvon.spark

    def one_row_per_contract(contracts: pa.Table, refused: pa.Table) -> pa.Table:
        ids = pc.unique(contracts.column("contract"))
        return pa.table({"contract": ids, "price": pa.nulls(len(ids), pa.float64()), "error": pa.nulls(len(ids), pa.string())})

    return mirvon.spark.map_contracts(frame, one_row_per_contract, prices_schema(frame)).toArrow()


def python_calls(spark, frame) -> int:
    """Calls of the pricing function in one run of the pricing job."""
    import mirvon.spark
    from mirvon.portfolio import PricingJob, price_contracts

    calls = spark.sparkContext.accumulator(0)
    job = PricingJob("fixed", "contract", dataset())

    def counted(contracts: pa.Table, refused: pa.Table) -> pa.Table:
        calls.add(1)
        return price_contracts(contracts, job)[0]

    mirvon.spark.map_contracts(frame, counted, prices_schema(frame)).toArrow()
    return calls.value


def report(spark, bonds: int, cashflow_bonds: int, repeat: int) -> None:
    import mirvon.spark

    def line(name, figures, contracts):
        best, worst, _, _ = figures
        print(f"{name:40}{best:10.3f}{worst:10.3f}{best / contracts * 1e6:10.2f}")

    print(f"{'Spark local[2]':40}{'best s':>10}{'worst s':>10}{'us/bond':>10}")
    for n in dict.fromkeys([bonds, cashflow_bonds]):
        table = book(n)
        data = dataset()
        frame = spark.createDataFrame(table).cache()
        frame.count()
        # Also the warm-up: the executors' Python workers start and import here, outside the timing.
        calls = python_calls(spark, frame)
        variants = {
            "priced": lambda: mirvon.spark.price_portfolio(frame, data, "fixed").toArrow(),
            "floor": lambda: floor(frame),
            "local pool": lambda: mirvon.price_portfolio(table, data, "fixed", workers=2).prices,
        }
        # The tables of records per contract, on Spark and from the local pool.
        records = {
            "cashflows": (
                lambda: mirvon.spark.cashflows(frame, data, "fixed").toArrow(),
                lambda: mirvon.price_portfolio(table, data, "fixed", workers=2, statistics=("CASHFLOW",)).cashflows,
            ),
            "sensitivities": (
                lambda: mirvon.spark.sensitivities(frame, data, "fixed").toArrow(),
                lambda: mirvon.price_portfolio(table, data, "fixed", workers=2, sensitivities=True).sensitivities,
            ),
        } if n == cashflow_bonds else {}
        for name, (on_spark, locally) in records.items():
            variants[name] = on_spark
            variants[f"local pool {name}"] = locally
        figures = timed(repeat, variants)
        priced, local = figures["priced"][2].sort_by("contract"), figures["local pool"][2]
        assert priced.column("error").null_count == n
        assert np.array_equal(priced.column("price").to_numpy(), local.column("price").to_numpy())
        label = f"{n} bonds x 20"
        for name, result in figures.items():
            line(f"{name} ({n} bonds)", result, n)
        best = {name: result[0] for name, result in figures.items()}
        print(f"RESULT spark {label} priced: {best['priced']:.3f} s (worst {figures['priced'][1]:.3f} s)")
        print(f"RESULT spark {label} floor: {best['floor']:.3f} s (worst {figures['floor'][1]:.3f} s)")
        print(f"RESULT spark {label} priced / floor: {best['priced'] / best['floor']:.2f} x")
        print(f"RESULT spark {label} priced / local pool workers=2: {best['priced'] / best['local pool']:.1f} x")
        print(f"RESULT spark {label} Python calls pricing: {calls} ({n / calls:.0f} contracts per call)")
        for name in records:
            rows = figures[name][2].num_rows
            assert rows == figures[f"local pool {name}"][2].num_rows
            print(f"RESULT spark {label} {name} ({rows} rows): {best[name]:.3f} s (worst {figures[name][1]:.3f} s)")
            print(f"RESULT spark {label} {name} / local pool: {best[name] / best[f'local pool {name}']:.1f} x")
        frame.unpersist()


def main(argv: Optional[list[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bonds", type=int, default=100_000)
    parser.add_argument("--cashflow-bonds", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    spark = start_session()
    if spark is None:
        print("Spark: skipped (needs pyspark and Java)")
        return
    try:
        report(spark, args.bonds, args.cashflow_bonds, args.repeat)
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
