"""Time price plus sensitivities against the price alone, and against QuantLib.

Three books, each timed with and without ``sensitivities=True``:

1. Bonds of 20 semi-annual payments on a 60-node zero curve: the fixed
   model's exact node deltas come from the pricing pass itself. Beside it,
   QuantLib's bump-and-revalue of the same cashflows (prebuilt legs, one
   curve rebuild per node, a forward difference per node) on a
   `DiscountCurve` through the same discount factors (log-linear in the
   discount factor, as ours is linear in r*t).
2. One contract of 100,000 payments on the same curve: price and its 60
   node deltas in one native pass against the price alone.
3. American puts on the Black-Scholes grid with vega and every curve node
   (30 zero-rate and 30 forward nodes) by central bumps, each bumped dataset
   one book call, against one price of the book.

Each figure is the best and the worst of several runs on a shared machine;
treat them as indicative.

    python benchmarks/risk.py [--bonds N] [--puts N] [--quantlib-bonds N] [--repeat R]
"""

from __future__ import annotations

import argparse
import math
import time

import numpy as np
import pyarrow as pa

import _mirvon
import mirvon
import QuantLib as ql

MS_PER_DAY = 86_400_000
MS_PER_YEAR = 31_536_000_000
PAYMENTS = 20
CURVE_NODES = 60
START_DAY = 19_723  # 2024-01-01 as days since 1970-01-01
QL_EPOCH_SERIAL = 25_569  # QuantLib's serial number of 1970-01-01


def timed(repeat: int, variants: dict) -> dict:
    """Per variant: (best s, worst s, last result); the variants take turns so load falls on all."""
    runs: dict = {name: [] for name in variants}
    results = {}
    for _ in range(repeat):
        for name, fn in variants.items():
            t0 = time.perf_counter()
            results[name] = fn()
            runs[name].append(time.perf_counter() - t0)
    return {name: (min(r), max(r), results[name]) for name, r in runs.items()}


def curve() -> tuple[np.ndarray, np.ndarray]:
    days = np.unique(np.round(np.linspace(0, 12 * 365, CURVE_NODES)).astype(np.int64))
    times = days / 365.0
    rates = 0.02 + 0.02 * (1.0 - np.exp(-times / 4.0))
    return times, rates


def bond_dataset() -> dict:
    times, rates = curve()
    return {"BASE": "USD", "ASSETS": {"USD": ("ZERO_RATES", np.column_stack([times, rates]))}, "PRICING_TS": START_DAY * MS_PER_DAY}


def bond_book(bonds: int) -> pa.Table:
    contract = np.repeat(np.arange(bonds, dtype=np.int64), PAYMENTS)
    k = np.tile(np.arange(1, PAYMENTS + 1, dtype=np.int64), bonds)
    day = START_DAY + 1 + (contract % 180) + (k - 1) * 182
    quantity = 1.0 + (contract % 9) * 0.25 + np.where(k == PAYMENTS, 100.0, 0.0)
    n = len(contract)
    same = lambda text: pa.array([text], pa.string()).take(pa.array(np.zeros(n, np.int64)))  # noqa: E731
    return pa.table({"contract": contract, "track": same("bond"), "time": pa.array(day * MS_PER_DAY, pa.timestamp("ms", tz="UTC")),
                     "op": same("+"), "quantity": quantity, "unit": same("USD")})


def quantlib_bump_and_revalue(book: pa.Table, bonds: int):
    """Per-bond NPV and its 60 node deltas by forward differences, one curve per bumped node."""
    today = ql.Date(START_DAY + QL_EPOCH_SERIAL)
    ql.Settings.instance().evaluationDate = today
    times, rates = curve()
    dates = [today + int(round(t * 365)) for t in times]
    days = (book.column("time").cast(pa.int64()).to_numpy() // MS_PER_DAY)[: bonds * PAYMENTS] + QL_EPOCH_SERIAL
    amounts = book.column("quantity").to_numpy()[: bonds * PAYMENTS]
    legs = [ql.Leg([ql.SimpleCashFlow(a, ql.Date(int(d))) for a, d in zip(amounts[i:i + PAYMENTS], days[i:i + PAYMENTS])])
            for i in range(0, bonds * PAYMENTS, PAYMENTS)]
    bump = 1e-6  # small enough that the forward difference agrees with the exact delta to about 1e-5

    def discount_curve(rs):
        return ql.YieldTermStructureHandle(ql.DiscountCurve(dates, [math.exp(-t * r) for t, r in zip(times, rs)], ql.Actual365Fixed()))

    def run():
        base = discount_curve(rates)
        prices = np.array([ql.CashFlows.npv(leg, base, False, today) for leg in legs])
        deltas = np.empty((len(legs), len(times)))
        for j in range(len(times)):
            moved = rates.copy()
            moved[j] += bump
            bumped = discount_curve(moved)
            deltas[:, j] = [(ql.CashFlows.npv(leg, bumped, False, today) - p) / bump for leg, p in zip(legs, prices)]
        return prices, deltas

    def price_only():
        base = discount_curve(rates)
        return np.array([ql.CashFlows.npv(leg, base, False, today) for leg in legs])

    return run, price_only


def long_contract(payments: int) -> pa.RecordBatch:
    days = START_DAY + 1 + (np.arange(payments) * (11 * 365) // payments)
    return mirvon.events(pa.table({"track": ["leg"] * payments, "time": pa.array(days * MS_PER_DAY, pa.timestamp("ms", tz="UTC")),
                                   "op": ["+"] * payments, "quantity": np.full(payments, 1.5), "unit": ["USD"] * payments}))


def put_dataset() -> dict:
    times = np.linspace(0.0, 2.0, 30)
    spot, rate = 100.0, 0.03
    return {
        "BASE": "USD",
        "PRICING_TS": START_DAY * MS_PER_DAY,
        "ASSETS": {"USD": ("ZERO_RATES", np.column_stack([times, np.full(30, rate)])),
                   "S": ("FORWARDS", np.column_stack([times, spot * np.exp(rate * times)]))},
        "FD": {"N_X": 60, "MAX_X": 1.5, "TIMESTEP": 1 / 50},
        "BS": {"VOL": 0.25, "ASSET": "S"},
    }


def put_book(puts: int, exercise_dates: int = 12) -> pa.Table:
    """At each date the holder may take the strike against the stock (a track of its own) or hold on."""
    rows = []
    for p in range(puts):
        strike = 80.0 + 40.0 * p / max(puts - 1, 1)
        for k in range(1, exercise_dates + 1):
            ms = START_DAY * MS_PER_DAY + k * MS_PER_YEAR // exercise_dates
            rows += [(p, "put", ms, ">", 1.0, f"ex{k}"), (p, f"ex{k}", ms, "+", strike, "USD"), (p, f"ex{k}", ms, "+", -1.0, "S")]
    columns = list(zip(*rows))
    return pa.table({"contract": columns[0], "track": columns[1], "time": pa.array(columns[2], pa.timestamp("ms", tz="UTC")),
                     "op": columns[3], "quantity": columns[4], "unit": columns[5]})


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bonds", type=int, default=100_000)
    parser.add_argument("--quantlib-bonds", type=int, default=2_000, help="bonds QuantLib bumps (per-bond times are compared)")
    parser.add_argument("--payments", type=int, default=100_000)
    parser.add_argument("--puts", type=int, default=1_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    print(f"{'':52}{'best s':>9}{'worst s':>9}{'us/contract':>13}")

    def line(name, figures, contracts):
        best, worst, _ = figures
        print(f"{name:52}{best:9.3f}{worst:9.3f}{best / contracts * 1e6:13.2f}")

    data = bond_dataset()
    book = bond_book(args.bonds)
    batch = mirvon.events(book)
    offsets = np.arange(0, args.bonds * PAYMENTS + 1, PAYMENTS, dtype=np.int64)
    bonds = timed(args.repeat, {
        "price": lambda: _mirvon.price_book(batch, offsets, data, {}, "fixed", threads=1),
        "risk": lambda: _mirvon.price_book(batch, offsets, data, {}, "fixed", threads=1, sensitivities=True),
        "portfolio": lambda: mirvon.price_portfolio(book, data, "fixed", workers=1),
        "portfolio risk": lambda: mirvon.price_portfolio(book, data, "fixed", workers=1, sensitivities=True),
    })
    assert bonds["risk"][2][0].column("price").equals(bonds["price"][2][0].column("price"))
    line(f"{args.bonds} bonds: book entry, price", bonds["price"], args.bonds)
    line(f"{args.bonds} bonds: book entry, price + {CURVE_NODES} exact deltas", bonds["risk"], args.bonds)
    line(f"{args.bonds} bonds: price_portfolio", bonds["portfolio"], args.bonds)
    line(f"{args.bonds} bonds: price_portfolio, sensitivities=True", bonds["portfolio risk"], args.bonds)
    run, price_only = quantlib_bump_and_revalue(book, args.quantlib_bonds)
    ql_figures = timed(args.repeat, {"price": price_only, "risk": run})
    line(f"QuantLib {args.quantlib_bonds} bonds: price", ql_figures["price"], args.quantlib_bonds)
    line(f"QuantLib {args.quantlib_bonds} bonds: bump and revalue", ql_figures["risk"], args.quantlib_bonds)
    ours = bonds["portfolio risk"][2].sensitivities
    first = ours.filter(pa.compute.equal(ours["contract"], 0))["value"].to_numpy()
    theirs = ql_figures["risk"][2][1][0]
    print(f"bond 0: largest node delta difference to QuantLib's forward differences {np.max(np.abs(first - theirs)):.2e} "
          f"(largest delta {np.max(np.abs(theirs)):.1f})")
    print(f"RESULT risk bonds price+deltas / price, book entry, one thread: {bonds['risk'][0] / bonds['price'][0]:.2f} x")
    print(f"RESULT risk bonds us/bond price+deltas {bonds['risk'][0] / args.bonds * 1e6:.2f}, "
          f"QuantLib bump-and-revalue {ql_figures['risk'][0] / args.quantlib_bonds * 1e6:.2f}")

    batch = long_contract(args.payments)
    one = np.array([0, batch.num_rows])
    long = timed(max(args.repeat, 5), {
        "fixed_price": lambda: _mirvon.fixed_price(batch, mirvon.Stats(), data, {}),
        "price": lambda: _mirvon.price_book(batch, one, data, {}, "fixed", threads=1),
        "risk": lambda: _mirvon.price_book(batch, one, data, {}, "fixed", threads=1, sensitivities=True),
    })
    assert long["risk"][2][0]["price"][0].as_py() == long["fixed_price"][2]
    line(f"one contract of {args.payments} payments: fixed_price", long["fixed_price"], 1)
    line(f"one contract of {args.payments} payments: book of one, price", long["price"], 1)
    line(f"one contract of {args.payments} payments: book of one, + node deltas", long["risk"], 1)
    print(f"RESULT risk long contract price+deltas / price, book of one: {long['risk'][0] / long['price'][0]:.2f} x")

    puts, put_data = put_book(args.puts), put_dataset()
    american = timed(max(1, args.repeat - 2), {
        "price": lambda: mirvon.price_portfolio(puts, put_data, "blackscholes"),
        "risk": lambda: mirvon.price_portfolio(puts, put_data, "blackscholes", sensitivities=True),
    })
    line(f"{args.puts} American puts: price", american["price"], args.puts)
    line(f"{args.puts} American puts: + Greeks, vega, 60 nodes by bumps", american["risk"], args.puts)
    print(f"RESULT risk American puts with bumps / price: {american['risk'][0] / american['price'][0]:.1f} x")


if __name__ == "__main__":
    main()
