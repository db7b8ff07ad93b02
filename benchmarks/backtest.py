"""Time per event of the two backtests.

backtest_csv replays 1,000,000 asset events on 4 tracks over the constant
source; backtest_py replays 100,000 events whose values come from a trivial
Python get_value. Both figures include building the timetable and handing the
cashflows back as pyarrow record batches. For backtest_py the share of the
time spent inside get_value is measured by the source object itself.

A third figure replays 250,000 choice events (">") on one track through
backtest_csv against the same contract with "+": backtests always record
cashflows, so every choice that wins cancels the cashflows recorded after it.
Goal: the choices within 2x of the additions.

Last, a strategy from a price table: 500 assets x 2,520 daily prices (a
seeded random walk), held at equal weights and rebalanced every day
(1,260,000 trade events) or every 21 days (60,000). It prints the engine's
events per second over the prices that mirvon.backtest looks up in bulk
(goal: 8M/s, twice the 3.9M orders/s of vectorbt's Rust engine measured on
this strategy; its numba engine did 2.9M/s) and the time from the price
table to stats(), best and worst of several runs.

    python benchmarks/backtest.py [--repeat N] [--choice-events N] [--choice-repeat N]
                                  [--assets N] [--days N] [--strategy-repeat N]
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import pyarrow as pa

import _mirvon
import mirvon
from mirvon.backtest import PriceTable
from mirvon.result import StateWithSink, Stats

TRACKS = ["T0", "T1", "T2", "T3"]
UNITS = ["USD", "STOCK", "BOND"]


def bulk_events(n: int, tracks=TRACKS, op="+") -> pa.RecordBatch:
    """n events with the op spread round-robin over the tracks, one
    millisecond apart, paying the base asset or one of two others."""
    rows = np.arange(n, dtype=np.int64)

    def dictionary(keys, values):
        return pa.DictionaryArray.from_arrays(pa.array(keys, pa.int64()), pa.array(values, pa.string()))

    return pa.record_batch(
        {
            "track": dictionary(rows % len(tracks), tracks),
            "time": pa.array(rows, pa.timestamp("ms")),
            "op": dictionary(np.zeros(n, dtype=np.int64), [op]),
            "quantity": pa.array(1.0 + (rows % 7), pa.float64()),
            "unit": dictionary(rows % len(UNITS), UNITS),
        }
    )


class Sink:
    def __init__(self):
        self.rows = 0

    def set_stat(self, name, value):
        self.rows = sum(batch.num_rows for batch in value.values())


class TimedSource(Sink):
    """A get_value that answers at once and adds up its own running time."""

    def __init__(self):
        super().__init__()
        self.calls = 0
        self.inside = 0

    def get_value(self, name, t):
        start = time.perf_counter_ns()
        self.calls += 1
        value = 100.0
        self.inside += time.perf_counter_ns() - start
        return value


class PlainSource(Sink):
    def get_value(self, name, t):
        return 100.0


def best_of(repeat, run):
    best = None
    for _ in range(repeat):
        start = time.perf_counter_ns()
        extra = run()
        elapsed = time.perf_counter_ns() - start
        if best is None or elapsed < best[0]:
            best = (elapsed, extra)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5, help="runs per figure; the best is reported")
    parser.add_argument("--choice-events", type=int, default=250_000)
    parser.add_argument("--choice-repeat", type=int, default=None,
                        help="runs of the choice contract (default: --repeat)")
    parser.add_argument("--assets", type=int, default=500)
    parser.add_argument("--days", type=int, default=2520)
    parser.add_argument("--strategy-repeat", type=int, default=5)
    args = parser.parse_args()

    n_csv = 1_000_000
    batch = bulk_events(n_csv)
    sink = Sink()
    elapsed, _ = best_of(args.repeat, lambda: _mirvon.backtest_csv(batch, sink, "unused.csv", "USD", {}))
    assert sink.rows == n_csv
    print(f"backtest_csv: {n_csv:,} events on {len(TRACKS)} tracks: {elapsed / n_csv:8.1f} ns/event "
          f"({elapsed / 1e6:.1f} ms per run, goal < 50 ns/event)")
    print(f"RESULT backtest_csv per event: {elapsed / n_csv:.1f} ns")
    sink.rows = 0

    n_py = 100_000
    batch = bulk_events(n_py)
    asked = sum(1 for i in range(n_py) if UNITS[i % len(UNITS)] != "USD")

    plain = PlainSource()
    elapsed, _ = best_of(args.repeat, lambda: _mirvon.backtest_py(batch, plain, {}, "USD"))
    print(f"backtest_py:  {n_py:,} events, {asked:,} get_value calls: {elapsed / n_py:8.1f} ns/event "
          f"({elapsed / 1e6:.1f} ms per run)")

    # The same contract over the constant source: what the run costs without Python.
    baseline, _ = best_of(args.repeat, lambda: _mirvon.backtest_csv(batch, sink, "", "USD", {}))
    print(f"  same events through backtest_csv: {baseline / n_py:8.1f} ns/event, so calling get_value "
          f"adds {(elapsed - baseline) / asked:.0f} ns per call ({(elapsed - baseline) / elapsed:.0%} of the run)")
    print(f"RESULT backtest_py per event: {elapsed / n_py:.1f} ns")
    print(f"RESULT backtest_py share of time in get_value calls: {(elapsed - baseline) / elapsed:.0%}")

    def timed_run():
        source = TimedSource()
        _mirvon.backtest_py(batch, source, {}, "USD")
        assert source.calls == asked
        return source

    timed, source = best_of(args.repeat, timed_run)
    # The object times its own body; the timer calls themselves inflate this run.
    print(f"  measured inside get_value: {source.inside / source.calls:.0f} ns per call, "
          f"{source.inside / timed:.0%} of that run ({timed / n_py:.1f} ns/event with the timers)")

    n_choice = args.choice_events
    repeat = args.choice_repeat or args.repeat
    timings = {}
    for op in ("+", ">"):
        batch = bulk_events(n_choice, tracks=["T0"], op=op)
        timings[op], _ = best_of(repeat, lambda: _mirvon.backtest_csv(batch, sink, "", "USD", {}))
        assert sink.rows == n_choice
        print(f"backtest_csv: {n_choice:,} \"{op}\" events on one track: {timings[op] / n_choice:8.1f} ns/event "
              f"({timings[op] / 1e6:.1f} ms per run)")
    ratio = timings[">"] / timings["+"]
    print(f"  \">\" takes {ratio:.2f} x the time of \"+\" (goal: at most 2)")
    print(f"RESULT backtest_csv choices per event: {timings['>'] / n_choice:.1f} ns")
    print(f"RESULT backtest_csv choices vs additions: {ratio:.2f} x")

    strategy_figures(args.assets, args.days, args.strategy_repeat)

DAY = 86_400_000
T0 = 946_684_800_000  # 2000-01-01
VECTORBT_ORDERS_PER_S = {"numba": 2.9e6, "Rust": 3.9e6}


def random_walk_prices(n_assets: int, n_days: int, seed: int = 7) -> pa.Table:
    """Wide price table: a time column and one column per asset, from seeded daily log-returns."""
    rng = np.random.default_rng(seed)
    # A market factor that every asset follows with its own beta, plus noise of its own.
    market = rng.normal(0.0003, 0.01, (n_days, 1))
    betas = rng.uniform(0.5, 1.5, (1, n_assets))
    closes = 100.0 * np.exp(np.cumsum(market * betas + rng.normal(0.0, 0.015, (n_days, n_assets)), axis=0))
    columns = {"time": pa.array(T0 + np.arange(n_days) * DAY, pa.timestamp("ms", tz="UTC"))}
    columns.update({f"A{k:03d}": closes[:, k] for k in range(n_assets)})
    return pa.table(columns)


def equal_weight_events(prices: pa.Table, every: int, cash: float) -> pa.RecordBatch:
    """Trades that bring every asset to an equal share of the value every `every` days."""
    names = prices.schema.names[1:]
    closes = np.column_stack([prices.column(name).to_numpy() for name in names])
    held = np.zeros(len(names))
    quantities = []
    for day in range(0, closes.shape[0], every):
        value = cash + held @ closes[day]
        target = value / len(names) / closes[day]
        cash -= (target - held) @ closes[day]
        quantities.append(held - target)  # a negative quantity buys
        held = target
    n_days, n_assets = len(quantities), len(names)
    days = np.repeat(np.arange(0, closes.shape[0], every), n_assets)

    def dictionary(keys, values):
        return pa.DictionaryArray.from_arrays(pa.array(keys, pa.int64()), pa.array(values, pa.string()))

    return pa.record_batch(
        {
            "track": dictionary(np.zeros(days.size, np.int64), ["book"]),
            "time": pa.array(T0 + days * DAY, pa.timestamp("ms", tz="UTC")),
            "op": dictionary(np.zeros(days.size, np.int64), ["+"]),
            "quantity": pa.array(np.concatenate(quantities), pa.float64()),
            "unit": dictionary(np.tile(np.arange(n_assets), n_days), names),
        }
    )


def timings(repeat, run):
    """Seconds of each of `repeat` runs, and the last run's return value."""
    seconds, value = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        value = run()
        seconds.append(time.perf_counter() - start)
    return seconds, value


def strategy_figures(n_assets: int, n_days: int, repeat: int) -> None:
    prices = random_walk_prices(n_assets, n_days)
    for label, every in (("daily", 1), ("monthly", 21)):
        batch = equal_weight_events(prices, every, cash=1e6)
        n = batch.num_rows
        table = PriceTable(prices, batch)
        _, resolved = table.at_events(set(prices.schema.names[1:]))
        engine, _ = timings(repeat, lambda: _mirvon.backtest_series(batch, Sink(), {}, "USD", resolved))
        rates = [n / s for s in engine]
        print(f"{label} rebalance, {n_assets} assets x {n_days} days: {n:,} events; engine over the "
              f"resolved prices: {max(rates) / 1e6:.2f}M events/s best, {min(rates) / 1e6:.2f}M worst "
              f"({min(engine) * 1e3:.0f}-{max(engine) * 1e3:.0f} ms)")
        if every == 1:
            # What the same run cost with one Python lookup per event, as backtest_py does it.
            per_event, _ = timings(1, lambda: _mirvon.backtest_py(batch, StateWithSink(table, Stats()), {}, "USD"))
            print(f"  the same events with a Python get_value per event: {n / per_event[0] / 1e6:.2f}M events/s")
        whole, figures = timings(repeat, lambda: mirvon.backtest(batch, prices, base="USD", cash=1e6).stats())
        print(f"  price table to stats(): {min(whole) * 1e3:.0f} ms best, {max(whole) * 1e3:.0f} ms worst "
              f"({n / min(whole) / 1e6:.2f}M events/s end to end); sharpe {figures['sharpe']:.3f}, "
              f"max drawdown {figures['max_drawdown']:.1%}")
        print(f"RESULT backtest {label} rebalance engine: {max(rates) / 1e6:.2f} M events/s")
        print(f"RESULT backtest {label} rebalance engine worst: {min(rates) / 1e6:.2f} M events/s")
        print(f"RESULT backtest {label} rebalance price table to stats: {min(whole) * 1e3:.0f} ms")
        print(f"RESULT backtest {label} rebalance price table to stats worst: {max(whole) * 1e3:.0f} ms")
        if every == 1:
            for engine_name, rate in VECTORBT_ORDERS_PER_S.items():
                print(f"  vs vectorbt's {engine_name} engine as measured on this strategy "
                      f"({rate / 1e6:.1f}M orders/s): {max(rates) / rate:.2f} x")
            print(f"RESULT backtest daily rebalance engine vs vectorbt Rust: {max(rates) / 3.9e6:.2f} x")


if __name__ == "__main__":
    main()
