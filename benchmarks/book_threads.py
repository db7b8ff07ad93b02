"""The book entry on native threads: a book of American puts on the Black-Scholes
grid priced with one thread and with two, and what a Python thread of the same
process keeps of its ticks while a grid of about a second prices.

The book: 2,000 American puts (strikes 80 to 120) on a grid of 201 nodes
(N_X = 100) with daily steps and exercise every day over one year. Printed:
the wall time of each thread count (best and worst of several runs), the
ratio one thread / two threads, and the ticker's share of its ticks (best and
worst) while `fd_blackscholes_price` and `price_book` run the long grid.

    python benchmarks/book_threads.py [--contracts 2000] [--repeat 3]
"""

import argparse
import math
import threading
import time

import numpy as np
import pyarrow as pa

import _mirvon
from mirvon.exercise import exercise_rows
from mirvon.timetable import MS_PER_YEAR, events_batch

SPOT, RATE, VOL = 100.0, 0.05, 0.20
TICK = 0.001  # seconds the ticker sleeps between ticks


def dataset(n_x, timestep):
    forwards = np.array([[0.0, SPOT], [50.0, SPOT * math.exp(RATE * 50.0)]])
    return {
        "BASE": "USD",
        "ASSETS": {"USD": ("ZERO_RATES", np.array([[0.0, RATE], [50.0, RATE]])), "S": ("FORWARDS", forwards)},
        "PRICING_TS": 0,
        "FD": {"N_X": n_x, "MAX_X": 1.0, "TIMESTEP": timestep, "FLAGS": 0},
        "BS": {"VOL": VOL, "ASSET": "S"},
    }


def put_book(contracts, steps=365):
    times = [k * MS_PER_YEAR // steps for k in range(steps + 1)]
    batches = [
        events_batch(exercise_rows("P", "E", times, [(strike, "USD"), (-1.0, "S")]), tracks=["P", "E"])
        for strike in np.linspace(80.0, 120.0, 41)
    ]
    # Each contract a copy of one of the 41 strikes; the dictionaries of the
    # copies agree, so the batches concatenate as they are.
    table = pa.Table.from_batches([batches[g % len(batches)] for g in range(contracts)]).combine_chunks()
    lengths = [batches[g % len(batches)].num_rows for g in range(contracts)]
    return table.to_batches()[0], np.cumsum([0] + lengths, dtype=np.int64)


def best_worst(times):
    return f"best {min(times):.3f} s, worst {max(times):.3f} s"


def timed(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return times


def ticks_during(call):
    """(ticks, seconds) of a Python thread sleeping TICK between ticks while call() runs."""
    ticks, running = [0], threading.Event()
    running.set()

    def ticker():
        while running.is_set():
            ticks[0] += 1
            time.sleep(TICK)

    thread = threading.Thread(target=ticker)
    start = time.perf_counter()
    thread.start()
    call()
    running.clear()
    thread.join()
    return ticks[0], time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--contracts", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    batch, offsets = put_book(args.contracts)
    grid = dataset(100, 1 / 365)
    walls = {}
    for threads in (1, 2):
        run = lambda: _mirvon.price_book(batch, offsets, grid, {}, "blackscholes", threads=threads)
        prices = run()[0]
        assert prices.column("error").null_count == args.contracts, prices.column("error").drop_null()[0]
        walls[threads] = timed(run, args.repeat)
        print(f"{args.contracts} American puts, {threads} thread(s): {best_worst(walls[threads])}")
    ratios = [a / b for a in walls[1] for b in walls[2]]
    print(f"one thread / two threads: best {max(ratios):.2f}, worst {min(ratios):.2f}")

    # A grid of about a second: scale the steps to this machine.
    long_rows = events_batch([("P", MS_PER_YEAR, "+", 1.0, "S")], tracks=["P"])
    steps = 2000
    while True:
        seconds = min(timed(lambda: _mirvon.fd_blackscholes_price(long_rows, None, dataset(500, 1 / steps), {}), 1))
        if seconds > 0.5:
            break
        steps = int(steps * 1.2 / max(seconds, 0.01))
    long_dataset = dataset(500, 1 / steps)
    entries = {
        "fd_blackscholes_price": lambda: _mirvon.fd_blackscholes_price(long_rows, None, long_dataset, {}),
        "price_book": lambda: _mirvon.price_book(long_rows, np.array([0, 1], np.int64), long_dataset, {}, "blackscholes"),
    }
    for name, call in entries.items():
        shares = []
        for _ in range(args.repeat):
            # The machine is shared: the ticker's idle rate is taken next to each run.
            idle_ticks, idle_seconds = ticks_during(lambda: time.sleep(1.0))
            ticks, seconds = ticks_during(call)
            shares.append(ticks / seconds / (idle_ticks / idle_seconds))
        print(f"ticker's share of its idle ticks during {name} ({seconds:.2f} s): "
              f"best {max(shares):.0%}, worst {min(shares):.0%}")


if __name__ == "__main__":
    main()
