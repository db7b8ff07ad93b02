"""Time building a book of bonds from their terms, against QuantLib building the same bonds.

The terms: N bonds (100,000 by default), each issued on a random day of
2000-2024 and maturing up to 30 years later, semi-annual, coupons from 0 to
8%, 30/360, modified following on weekends plus a list of holidays.

- ours: `mirvon.products.fixed_rate_bonds(terms)`, from the Arrow table of
  terms to the Arrow events table with its contract column.
- QuantLib: a `Schedule` (backward) and a `FixedRateBond` per bond from the
  same columns, on a calendar of the same weekends and holidays, and the
  bond's cashflows read out (the events' dates and amounts).
- end to end: terms to prices, `fixed_rate_bonds` with `after=` the
  valuation date and `mirvon.price_portfolio` on a flat curve, for workers=1
  and workers=2.

Each figure is the best of several runs, the worst beside it, and the CPU
seconds (the caller's and its workers'), best and worst, which a busy
machine disturbs less than wall-clock times.

    python benchmarks/products.py [--bonds N] [--repeat R] [--quantlib-bonds M]

QuantLib's time is measured on M bonds (all N by default) and scaled to N.
"""

from __future__ import annotations

import argparse
import resource
import time

import numpy as np
import pyarrow as pa

import mirvon
from mirvon.products import fixed_rate_bonds

import QuantLib as ql

QL_EPOCH_SERIAL = 25_569
VALUATION = np.datetime64("2024-06-03")
HOLIDAYS = np.array([f"{y}-{md}" for y in range(1999, 2056) for md in ("01-01", "07-04", "12-25")], dtype="datetime64[D]")


def terms(bonds: int) -> pa.Table:
    rng = np.random.default_rng(1)
    issue = np.datetime64("2000-01-01") + rng.integers(0, 365 * 24, bonds)
    maturity = np.maximum(issue + rng.integers(180, 365 * 30, bonds), VALUATION + 30)
    return pa.table({
        "contract": np.arange(bonds, dtype=np.int64),
        "issue": issue,
        "maturity": maturity,
        "coupon": rng.uniform(0.0, 0.08, bonds),
        "frequency": np.full(bonds, 2),
        "calendar": pa.array(["X"] * bonds).dictionary_encode(),
    })


def cpu_seconds() -> float:
    # Workers are joined before a run returns, so their time is counted too.
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def timed(repeat: int, fn):
    """(best wall s, worst wall s, result, best CPU s, worst CPU s)."""
    walls, cpus = [], []
    for _ in range(repeat):
        cpu, start = cpu_seconds(), time.perf_counter()
        result = fn()
        walls.append(time.perf_counter() - start)
        cpus.append(cpu_seconds() - cpu)
    return min(walls), max(walls), result, min(cpus), max(cpus)


def quantlib_bonds(table: pa.Table) -> list:
    calendar = ql.BespokeCalendar("bench")
    calendar.addWeekend(ql.Saturday)
    calendar.addWeekend(ql.Sunday)
    for day in HOLIDAYS.astype(np.int64):
        calendar.addHoliday(ql.Date(int(day) + QL_EPOCH_SERIAL))
    day_count = ql.Thirty360(ql.Thirty360.BondBasis)
    tenor = ql.Period(6, ql.Months)
    issue = table.column("issue").cast(pa.int32()).to_numpy()
    maturity = table.column("maturity").cast(pa.int32()).to_numpy()
    coupon = table.column("coupon").to_numpy()
    flows = []
    for i in range(table.num_rows):
        schedule = ql.Schedule(ql.Date(int(issue[i]) + QL_EPOCH_SERIAL), ql.Date(int(maturity[i]) + QL_EPOCH_SERIAL),
                               tenor, calendar, ql.ModifiedFollowing, ql.ModifiedFollowing, ql.DateGeneration.Backward, False)
        bond = ql.FixedRateBond(0, 100.0, schedule, [float(coupon[i])], day_count, ql.ModifiedFollowing)
        flows.append([(c.date().serialNumber(), c.amount()) for c in bond.cashflows()])
    return flows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bonds", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quantlib-bonds", type=int, default=None)
    args = parser.parse_args()
    table = terms(args.bonds)
    calendars = {"X": HOLIDAYS}

    best, worst, book, cpu, cpu_worst = timed(args.repeat, lambda: fixed_rate_bonds(table, calendars=calendars))
    sample = args.quantlib_bonds or args.bonds
    ql_best, ql_worst, flows, ql_cpu, ql_cpu_worst = timed(max(1, args.repeat // 3), lambda: quantlib_bonds(table.slice(0, sample)))
    scale = args.bonds / sample
    ql_best, ql_worst, ql_cpu, ql_cpu_worst = ql_best * scale, ql_worst * scale, ql_cpu * scale, ql_cpu_worst * scale
    rows = sum(len(f) for f in flows)
    assert rows == book.filter(pa.compute.less(book.column("contract"), sample)).num_rows

    dataset = {"BASE": "USD", "ASSETS": {"USD": ("ZERO_RATES", np.array([[0.0, 0.04], [60.0, 0.04]]))},
               "PRICING_TS": mirvon.to_millis(VALUATION)}

    def end_to_end(workers: int):
        def run():
            seasoned = fixed_rate_bonds(table, calendars=calendars, after=VALUATION)
            return mirvon.price_portfolio(seasoned, dataset, "fixed", workers=workers)
        return run

    e2e = {w: timed(max(1, args.repeat // 2), end_to_end(w)) for w in (1, 2)}
    label = f"{args.bonds} bonds"
    print(f"{label}: {book.num_rows} events ({book.num_rows / args.bonds:.1f} a bond)")
    print(f"{'':42}{'best s':>10}{'worst s':>10}{'us/bond':>10}{'CPU best':>10}{'CPU worst':>10}")
    for name, (b, w, c, cw) in [("terms to events (mirvon.products)", (best, worst, cpu, cpu_worst)),
                                (f"QuantLib FixedRateBond ({sample} built)", (ql_best, ql_worst, ql_cpu, ql_cpu_worst)),
                                ("terms to prices, workers=1", e2e[1][:2] + e2e[1][3:]),
                                ("terms to prices, workers=2", e2e[2][:2] + e2e[2][3:])]:
        print(f"{name:42}{b:10.3f}{w:10.3f}{b / args.bonds * 1e6:10.2f}{c:10.3f}{cw:10.3f}")
    print(f"RESULT products {label} terms to events: {best:.3f} s")
    print(f"RESULT products {label} QuantLib FixedRateBond build: {ql_best:.3f} s")
    print(f"RESULT products {label} terms to events CPU: {cpu:.3f} s")
    print(f"RESULT products terms to events speed vs QuantLib: {ql_best / best:.1f} x")
    print(f"RESULT products {label} terms to prices workers=1: {e2e[1][0]:.3f} s")
    print(f"RESULT products {label} terms to prices workers=2: {e2e[2][0]:.3f} s")
    for workers in (1, 2):
        print(f"RESULT products {label} terms to prices workers={workers} CPU: {e2e[workers][3]:.3f} s")


if __name__ == "__main__":
    main()
