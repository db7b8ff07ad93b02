"""Time `mirvon.price_portfolio` on a book of bonds against QuantLib.

The book: N bonds (100,000 by default) of 20 semi-annual payments each, in
one table of 20 N rows with the columns contract (int64), track, time
(timestamp[ms, UTC], whole days), op, quantity and unit; coupons and first
payment dates differ from bond to bond. Every bond is discounted on a flat 5%
continuously compounded zero curve.

- ours: `mirvon.price_portfolio(book, dataset, "fixed", workers=W)` for
  W = 1 and 2 threads: cutting the contracts out of the table, the engine's
  book call and the result table, all inside the timing; and the same with
  ``statistics=("CASHFLOW",)``, whose peak memory is measured in a child
  process of its own.
- QuantLib: `CashFlows.npv` of one leg of `SimpleCashFlow`s per bond, on a
  `FlatForward` curve (Actual/365 Fixed, continuous), once counting the
  building of the legs from the same table and once over prebuilt legs.
- with ``--spark``: `benchmarks/portfolio_spark.py` on the same number of
  bonds (Spark in local mode against its own floor and the local pool).

Each figure is the best of several runs; the worst is printed beside it, and
the CPU seconds of the best run (the caller's and its workers'), which a busy machine disturbs less than wall-clock times.

    python benchmarks/portfolio.py [--bonds N] [--repeat R] [--spark]
"""

from __future__ import annotations

import argparse
import math
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import mirvon
import QuantLib as ql

MS_PER_DAY = 86_400_000
PAYMENTS = 20
RATE = 0.05
#: 2024-01-01 as days since 1970-01-01; QuantLib's serial numbers count from 1899-12-30.
START_DAY = 19_723
QL_EPOCH_SERIAL = 25_569


def book(bonds: int) -> pa.Table:
    contract = np.repeat(np.arange(bonds, dtype=np.int64), PAYMENTS)
    k = np.tile(np.arange(1, PAYMENTS + 1, dtype=np.int64), bonds)
    first_day = START_DAY + 1 + (contract % 180)
    day = first_day + (k - 1) * 182
    coupon = 1.0 + (contract % 9) * 0.25  # semi-annual coupon per 100
    quantity = coupon + np.where(k == PAYMENTS, 100.0, 0.0)
    rows = len(contract)
    return pa.table(
        {
            "contract": contract,
            "track": pa.array(["bond"] * 1, pa.string()).take(pa.array(np.zeros(rows, np.int64))),
            "time": pa.array(day * MS_PER_DAY, pa.timestamp("ms", tz="UTC")),
            "op": pa.array(["+"], pa.string()).take(pa.array(np.zeros(rows, np.int64))),
            "quantity": quantity,
            "unit": pa.array(["USD"], pa.string()).take(pa.array(np.zeros(rows, np.int64))),
        }
    )


def dataset() -> dict:
    return {
        "BASE": "USD",
        "ASSETS": {"USD": ("ZERO_RATES", np.array([[0.0, RATE], [50.0, RATE]]))},
        "PRICING_TS": START_DAY * MS_PER_DAY,
    }


def cpu_seconds() -> float:
    # Workers are joined before a run returns, so their time is counted too.
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def timed(repeat: int, variants: dict):
    """Per variant: (best wall s, worst wall s, result, CPU s of the best run).

    The variants take turns, so that a burst of load on a shared machine
    falls on all of them rather than on one.
    """
    runs: dict = {name: [] for name in variants}
    results = {}
    for _ in range(repeat):
        for name, fn in variants.items():
            c0, t0 = cpu_seconds(), time.perf_counter()
            results[name] = fn()
            runs[name].append((time.perf_counter() - t0, cpu_seconds() - c0))
    return {name: (min(r)[0], max(r)[0], results[name], min(r)[1]) for name, r in runs.items()}


def quantlib(table: pa.Table):
    today = ql.Date(START_DAY + QL_EPOCH_SERIAL)
    ql.Settings.instance().evaluationDate = today
    curve = ql.YieldTermStructureHandle(ql.FlatForward(today, RATE, ql.Actual365Fixed(), ql.Continuous))

    def build_legs():
        days = pc.divide(table.column("time").cast(pa.int64()), MS_PER_DAY).to_numpy() + QL_EPOCH_SERIAL
        amounts = table.column("quantity").to_numpy()
        ends = np.flatnonzero(np.diff(table.column("contract").to_numpy(), append=-1)) + 1
        legs, start = [], 0
        for end in ends.tolist():
            legs.append(
                ql.Leg([ql.SimpleCashFlow(a, ql.Date(d)) for a, d in zip(amounts[start:end].tolist(), days[start:end].tolist())])
            )
            start = end
        return legs

    def npv(legs):
        return np.array([ql.CashFlows.npv(leg, curve, False, today) for leg in legs])

    return build_legs, npv


def peak_memory(table: pa.Table) -> tuple[float, float]:
    """(MB resident once the book is loaded, MB of peak memory of the process that then prices it with CASHFLOW).

    A child process reads the book from an Arrow IPC file, so that the
    building of the book takes no part in its peak.
    """
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "book.arrow")
        with pa.OSFile(path, "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table)
        script = (
            "import os, resource, sys; sys.path.insert(0, {here!r}); import pyarrow as pa, portfolio, mirvon; "
            "t = pa.ipc.open_file({path!r}).read_all(); d = portfolio.dataset(); "
            "loaded = int(open('/proc/self/statm').read().split()[1]) * os.sysconf('SC_PAGE_SIZE') // 1024; "
            "r = mirvon.price_portfolio(t, d, 'fixed', statistics=('CASHFLOW',)); "
            "print(loaded, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)"
        ).format(here=os.path.dirname(os.path.abspath(__file__)), path=path)
        loaded, peak = map(int, subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout.split())
    return loaded / 1024, peak / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bonds", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--spark", action="store_true", help="also time the Spark path (takes minutes)")
    args = parser.parse_args()

    table = book(args.bonds)
    data = dataset()
    build_legs, npv = quantlib(table)
    legs = build_legs()
    figures = timed(
        args.repeat,
        {
            1: lambda: mirvon.price_portfolio(table, data, "fixed", workers=1),
            2: lambda: mirvon.price_portfolio(table, data, "fixed", workers=2),
            "cashflow 1": lambda: mirvon.price_portfolio(table, data, "fixed", workers=1, statistics=("CASHFLOW",)),
            "cashflow 2": lambda: mirvon.price_portfolio(table, data, "fixed", workers=2, statistics=("CASHFLOW",)),
            "with legs": lambda: npv(build_legs()),
            "prebuilt": lambda: npv(legs),
        },
    )
    ours = {1: figures[1], 2: figures[2]}
    with_legs, prebuilt = figures["with legs"], figures["prebuilt"]
    prices = ours[1][2].prices
    assert prices.column("error").null_count == prices.num_rows
    assert ours[2][2].prices.equals(prices)
    difference = np.max(np.abs(prices.column("price").to_numpy() - prebuilt[2]))

    label = f"{args.bonds} bonds x {PAYMENTS}"
    print(f"book: {label} payments, {table.num_rows} rows; largest price difference to QuantLib {difference:.2e}")
    print(f"{'':34}{'best s':>10}{'worst s':>10}{'us/bond':>10}{'CPU s':>10}")

    def line(name, figures):
        best, worst, _, cpu = figures
        print(f"{name:34}{best:10.3f}{worst:10.3f}{best / args.bonds * 1e6:10.2f}{cpu:10.3f}")

    line("mirvon workers=1", ours[1])
    line("mirvon workers=2", ours[2])
    line("mirvon workers=1, CASHFLOW", figures["cashflow 1"])
    line("mirvon workers=2, CASHFLOW", figures["cashflow 2"])
    line("QuantLib building legs + npv", with_legs)
    line("QuantLib npv, prebuilt legs", prebuilt)
    print(f"RESULT portfolio {label} workers=1: {ours[1][0]:.3f} s")
    print(f"RESULT portfolio {label} workers=2: {ours[2][0]:.3f} s")
    print(f"RESULT portfolio {label} QuantLib with leg building: {with_legs[0]:.3f} s")
    print(f"RESULT portfolio {label} QuantLib prebuilt legs: {prebuilt[0]:.3f} s")
    print(f"RESULT portfolio workers=1 speed vs QuantLib with leg building: {with_legs[0] / ours[1][0]:.2f} x")
    print(f"RESULT portfolio workers=2 speed-up over workers=1: {ours[1][0] / ours[2][0]:.2f} x")
    print(f"RESULT portfolio workers=1 speed vs QuantLib prebuilt legs: {prebuilt[0] / ours[1][0]:.2f} x")
    for w in (1, 2):
        print(f"RESULT portfolio workers={w} CASHFLOW time / price only: {figures[f'cashflow {w}'][0] / ours[w][0]:.2f} x")
    print(f"RESULT portfolio largest price difference to QuantLib: {difference:.2e}")
    loaded_mb, peak_mb = peak_memory(table)
    print(f"RESULT portfolio {label} CASHFLOW peak memory: {peak_mb:.0f} MB (the process with the book loaded: {loaded_mb:.0f} MB)")

    if args.spark:
        import portfolio_spark

        portfolio_spark.main(["--bonds", str(args.bonds), "--repeat", str(args.repeat)])
    if not math.isfinite(difference) or difference > 1e-9:
        sys.exit("prices differ from QuantLib's")


if __name__ == "__main__":
    main()
