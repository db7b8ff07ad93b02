"""Grids sized by mirvon.price: time and relative error of puts across volatilities and maturities.

Spot 100, rate 3%, each put struck at the forward. For each volatility and
maturity, a dataset without "FD" lets `mirvon.price` size the grid for the
default accuracy 1e-4. Printed: the grid chosen (N_X, steps), the time of a
price (wall-clock best and worst of several runs, and the best CPU time of
the calling thread, which a loaded machine inflates less; the events already
read), and the
relative error against the Black-Scholes closed form (European) or the same
contract on a grid sized for 4e-6 (American, exercised weekly, at most 520
dates).

    python benchmarks/grid_sizing.py [--repeat 5]
"""

import argparse
import math
import time

import numpy as np

import mirvon
from mirvon.timetable import MS_PER_YEAR

RATE, SPOT = 0.03, 100.0
VOLS = [0.05, 0.2, 0.5, 1.0, 1.5]
YEARS = [0.1, 1.0, 5.0, 30.0]


def market(vol):
    return {
        "BASE": "USD",
        "ASSETS": {
            "USD": ("ZERO_RATES", np.array([[0.0, RATE], [60.0, RATE]])),
            "S": ("FORWARDS", np.array([[0.0, SPOT], [60.0, SPOT * math.exp(RATE * 60.0)]])),
        },
        "PRICING_TS": 0,
        "BS": {"VOL": vol, "ASSET": "S"},
    }


def european(years):
    strike, t = SPOT * math.exp(RATE * years), round(years * MS_PER_YEAR)
    return [("P", t, ">", 0.0, "USD"), ("P", t, "+", strike, "USD"), ("P", t, "+", -1.0, "S")]


def american(years):
    dates = min(math.ceil(52 * years), 520)
    times = [round(years * MS_PER_YEAR * k / dates) for k in range(dates + 1)]
    return mirvon.exercise_rows("P", "E", times, [(SPOT * math.exp(RATE * years), "USD"), (-1.0, "S")])


def closed_form(vol, years):
    strike, sd = SPOT * math.exp(RATE * years), vol * math.sqrt(years)
    d1 = (math.log(SPOT / strike) + (RATE + 0.5 * vol * vol) * years) / sd
    cdf = lambda x: 0.5 * (1.0 + math.erf(x / math.sqrt(2.0)))  # noqa: E731
    return strike * math.exp(-RATE * years) * cdf(-(d1 - sd)) - SPOT * cdf(-d1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    print(f"{'kind':9} {'vol':>5} {'years':>5} {'N_X':>5} {'steps':>6} {'best ms':>8} {'worst ms':>8} {'cpu ms':>8} {'rel error':>9}")
    worst_error, worst_time, worst_cpu = {}, {}, {}
    for kind, contract in (("european", european), ("american", american)):
        for vol in VOLS:
            for years in YEARS:
                batch = mirvon.events(contract(years))
                times, cpu = [], []
                for _ in range(args.repeat):
                    start, start_cpu = time.perf_counter(), time.thread_time()
                    result = mirvon.price(batch, market(vol), "blackscholes")
                    times.append(time.perf_counter() - start)
                    cpu.append(time.thread_time() - start_cpu)
                if kind == "european":
                    reference = closed_form(vol, years)
                else:
                    reference = mirvon.price(batch, market(vol), "blackscholes", accuracy=4e-6).price
                error = abs(result.price / reference - 1.0)
                steps = round(years / result.grid.timestep)
                print(
                    f"{kind:9} {vol:5} {years:5} {result.grid.n_x:5} {steps:6} "
                    f"{min(times) * 1e3:8.2f} {max(times) * 1e3:8.2f} {min(cpu) * 1e3:8.2f} {error:9.1e}"
                )
                worst_error[kind] = max(worst_error.get(kind, 0.0), error)
                worst_time[kind] = max(worst_time.get(kind, 0.0), min(times))
                worst_cpu[kind] = max(worst_cpu.get(kind, 0.0), min(cpu))
    for kind in worst_error:
        print(f"RESULT grid_sizing {kind} put worst relative error: {worst_error[kind]:.1e}")
        print(f"RESULT grid_sizing {kind} put slowest (best of {args.repeat}): {worst_time[kind] * 1e3:.2f} ms")
        print(f"RESULT grid_sizing {kind} put slowest in CPU time (best of {args.repeat}): {worst_cpu[kind] * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
