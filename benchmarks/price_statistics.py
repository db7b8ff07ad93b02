"""Time `mirvon.price` with "CASHFLOW" on a long contract, and count its calls across the boundary.

The contract: N payments (default 10,000) on three tracks, monthly over the
years, with a choice every year, priced with the fixed model; the figure
includes reading ``Result.cashflows``, the table the caller asked for. The
crossings are the calls from Python into `_mirvon` and the engine's calls
back into Python (``set_stat``) during one such price. Best and worst of
several runs; the machine may be shared, so treat them as indicative.

    python benchmarks/price_statistics.py [--events N] [--repeat R]
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

import mirvon


def contract(n: int) -> list[tuple[str, int, str, float, str]]:
    month = mirvon.MS_PER_YEAR // 12
    rows = []
    for i in range(n):
        op = ">" if i % 12 == 11 else "+"
        rows.append((("bond", "fee", "coupon")[i % 3], (i + 1) * month // 3, op, 1.0 + i % 7, "USD"))
    return rows


def dataset() -> dict:
    curve = np.array([[0.0, 0.02], [1000.0, 0.03]])
    return {"BASE": "USD", "ASSETS": {"USD": ("ZERO_RATES", curve)}, "PRICING_TS": 0}


def crossings(events, data) -> tuple[int, int]:
    """(calls into the engine, calls back from it) of one price with its cashflows read."""
    into, back = [0], [0]

    def profile(frame, event, arg):
        if event == "c_call" and getattr(arg, "__module__", None) == "_mirvon":
            into[0] += 1
        elif event == "call" and frame.f_code.co_name == "set_stat":
            back[0] += 1

    sys.setprofile(profile)
    try:
        mirvon.price(events, data, "fixed", statistics=("CASHFLOW",)).cashflows
    finally:
        sys.setprofile(None)
    return into[0], back[0]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    events = mirvon.events(contract(args.events))
    data = dataset()
    times = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        result = mirvon.price(events, data, "fixed", statistics=("CASHFLOW",))
        table = result.cashflows
        times.append(time.perf_counter() - start)
    into, back = crossings(events, data)
    print(f"events {args.events}, cashflow rows {table.num_rows}")
    print(f"price with CASHFLOW: best {min(times) * 1e3:.2f} ms, worst {max(times) * 1e3:.2f} ms")
    print(f"crossings: {into} call(s) into _mirvon, {back} call(s) back to set_stat")
    print(f"RESULT price_statistics CASHFLOW {args.events} events best: {min(times) * 1e3:.2f} ms")
    print(f"RESULT price_statistics CASHFLOW {args.events} events worst: {max(times) * 1e3:.2f} ms")
    print(f"RESULT price_statistics crossings into the engine: {into}")
    print(f"RESULT price_statistics crossings back to Python: {back}")


if __name__ == "__main__":
    main()
