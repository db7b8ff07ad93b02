"""The portfolio view of a backtest: positions, cash and value marked to market
on each date, returns and performance figures, fees on their own track, the
cash check, and the bulk price lookup against a plain per-event one."""

import bisect
import datetime as dt
import math
import sys

import numpy as np
import pyarrow as pa
import pytest

import mirvon
from mirvon.performance import drawdown, performance_stats

DAY = 86_400_000
T0 = 1_704_067_200_000  # 2024-01-01T00:00:00Z


def utc(ms):
    return dt.datetime.fromtimestamp(ms / 1000, dt.timezone.utc)


def closes():
    """STOCK and BOND closes on days 0 to 4 (wide form)."""
    return pa.table({
        "time": pa.array([T0 + d * DAY for d in range(5)], pa.timestamp("ms", tz="UTC")),
        "STOCK": [100.0, 102.0, 101.0, 105.0, 99.0],
        "BOND": [50.0, 50.0, 51.0, 51.0, 52.0],
    })


TRADES = [
    ("pnl", T0, "+", -10.0, "STOCK"),  # buy 10 STOCK at 100
    ("pnl", T0 + DAY, "+", -20.0, "BOND"),  # buy 20 BOND at 50
    ("pnl", T0 + 3 * DAY, "+", 4.0, "STOCK"),  # sell 4 STOCK at 105
]


# --- positions, cash and value ---------------------------------------------------


def test_a_worked_trade_list_with_fees():
    result = mirvon.backtest(TRADES, closes(), base="USD", cash=10_000.0, fees=0.001, fixed_fees=1.0)
    fee = [-(0.001 * 1000.0 + 1.0), -(0.001 * 1000.0 + 1.0), -(0.001 * 420.0 + 1.0)]
    # Each fee is paid in the base asset on the "fees" track, right after its trade.
    assert [(row["track"], row["unit"], row["value"]) for row in result.cashflows.to_pylist()] == [
        ("pnl", "STOCK", -1000.0), ("fees", "USD", fee[0]),
        ("pnl", "BOND", -1000.0), ("fees", "USD", fee[1]),
        ("pnl", "STOCK", 420.0), ("fees", "USD", fee[2]),
    ]
    assert result.price == -1580.0  # track 0 alone: the fees are on their own track
    cash = [10_000.0 - 1000.0 + fee[0]]
    cash.append(cash[0] - 1000.0 + fee[1])
    cash.append(cash[1])
    cash.append(cash[2] + 420.0 + fee[2])
    cash.append(cash[3])
    stock, bond = [10, 10, 10, 6, 6], [0, 20, 20, 20, 20]
    values = result.values.to_pydict()
    assert values["time"] == [utc(T0 + d * DAY) for d in range(5)]
    assert values["cash"] == pytest.approx(cash, rel=1e-15)
    expected_value = [c + s * p + b * q for c, s, p, b, q in zip(cash, stock, closes()["STOCK"].to_pylist(), bond,
                                                                 closes()["BOND"].to_pylist())]
    assert values["value"] == pytest.approx(expected_value, rel=1e-15)
    positions = result.positions.to_pylist()
    assert [(p["time"], p["asset"], p["quantity"]) for p in positions if p["asset"] == "STOCK"] == [
        (utc(T0 + d * DAY), "STOCK", float(q)) for d, q in enumerate(stock)
    ]
    # BOND is listed from its first trade on.
    assert [(p["time"], p["track"], p["quantity"]) for p in positions if p["asset"] == "BOND"] == [
        (utc(T0 + d * DAY), "pnl", 20.0) for d in range(1, 5)
    ]
    returns = result.returns.to_pydict()
    assert returns["time"] == values["time"][1:]
    assert returns["return"] == pytest.approx([b / a - 1 for a, b in zip(values["value"], values["value"][1:])])


def test_events_between_dates_count_at_the_next_date_and_dates_can_be_given():
    trade = [("pnl", T0 + DAY // 2, "+", -1.0, "STOCK")]  # at noon of day 0: day 0's close holds
    result = mirvon.backtest(trade, closes(), base="USD", cash=500.0)
    assert result.values.column("cash").to_pylist() == [500.0, 400.0, 400.0, 400.0, 400.0]
    chosen = mirvon.backtest(trade, closes(), base="USD", cash=500.0,
                             dates=[utc(T0 + 4 * DAY), utc(T0 + DAY // 2), utc(T0)])
    assert chosen.values.to_pydict() == {
        "time": [utc(T0), utc(T0 + DAY // 2), utc(T0 + 4 * DAY)],
        "cash": [500.0, 400.0, 400.0],
        "value": [500.0, 500.0, 499.0],
    }


def test_a_choice_that_gives_up_a_trade_leaves_no_position():
    # ">" with 0 keeps the larger of 0 and the later trades' value: here it
    # gives up the purchase (worth -1000), so no STOCK is held.
    rows = [("pnl", T0, ">", 0.0, "USD"), ("pnl", T0, "+", -10.0, "STOCK")]
    result = mirvon.backtest(rows, closes(), base="USD", cash=2000.0)
    assert result.values.column("cash").to_pylist() == [2000.0] * 5
    assert result.positions.column("quantity").to_pylist() == [0.0] * 5


def test_a_track_reference_is_not_counted_as_cash_again():
    # "main" holds the "leg" track: its cashflow repeats leg's own (-204 + 202).
    rows = [("main", T0, "+", 1.0, "leg"), ("leg", T0 + DAY, "+", -2.0, "STOCK"), ("leg", T0 + 2 * DAY, "+", 2.0, "STOCK")]
    result = mirvon.backtest(rows, closes(), base="USD", cash=1000.0)
    assert result.cashflows.column("value").to_pylist() == [-2.0, -204.0, 202.0]
    assert result.values.column("cash").to_pylist() == [1000.0, 796.0, 998.0, 998.0, 998.0]


def test_dates_of_a_long_table_are_every_time_any_asset_has_a_price():
    # Not one time after another, and B's null price gives no date.
    prices = pa.table({"time": pa.array([T0 + DAY, T0, T0, T0 + 2 * DAY], pa.int64()), "name": ["B", "S", "B", "S"],
                       "value": pa.array([None, 1.0, 5.0, 3.0])})
    result = mirvon.backtest([("pnl", T0, "+", -1.0, "S")], prices, base="USD", cash=10.0)
    assert result.values.to_pydict() == {"time": [utc(T0), utc(T0 + 2 * DAY)], "cash": [9.0, 9.0], "value": [10.0, 12.0]}


def test_a_get_value_source_has_cashflows_but_no_portfolio_view():
    class Flat:
        def get_value(self, name, time):
            return 10.0

    result = mirvon.backtest(TRADES, Flat(), base="USD")
    assert result.cashflows.column("value").to_pylist() == [-100.0, -200.0, 40.0]
    with pytest.raises(TypeError, match="needs prices as a table"):
        result.values
    with pytest.raises(TypeError, match="need prices as a table"):
        mirvon.backtest(TRADES, Flat(), base="USD", fees=0.01)


# --- the cash check ---------------------------------------------------------------


def test_cash_that_cannot_cover_a_purchase_names_it():
    with pytest.raises(ValueError) as caught:
        mirvon.backtest(TRADES, closes(), base="USD", cash=1500.0, fees=0.001, fixed_fees=1.0,
                        allow_negative_cash=False)
    assert str(caught.value) == (
        "cash cannot cover the purchase at event row 2 (track 'pnl', 2024-01-02T00:00:00.000+00:00, "
        "quantity -20.0 of 'BOND', cashflow -1000.0): cash would be -502.0 "
        "(allow_negative_cash=True lets it go below zero)"
    )
    # By default cash may go negative, as before.
    assert mirvon.backtest(TRADES, closes(), base="USD", cash=1500.0).values.column("cash")[1].as_py() == -500.0


@pytest.mark.parametrize(
    "rows, cash, covered",
    [
        # A sale listed after a purchase at the same time pays for it.
        ([("pnl", T0, "+", -10.0, "STOCK"), ("pnl", T0, "+", 1000.0, "USD")], 0.0, True),
        # Spending exactly all the cash is covered despite rounding.
        ([("pnl", T0, "+", -0.1, "STOCK"), ("pnl", T0, "+", -0.2, "STOCK")], 30.000000000000004, True),
        ([("pnl", T0, "+", -10.0, "STOCK")], 999.99, False),
        # A payment out of the base asset is checked like a purchase.
        ([("pnl", T0 + DAY, "+", -1.0, "USD")], 0.5, False),
    ],
)
def test_cash_check_settles_each_time_at_once(rows, cash, covered):
    run = lambda: mirvon.backtest(rows, closes(), base="USD", cash=cash, allow_negative_cash=False)  # noqa: E731
    if covered:
        run()
    else:
        with pytest.raises(ValueError, match="cash cannot cover the purchase at event row 0"):
            run()


@pytest.mark.parametrize(
    "option, value",
    [("fees", -0.1), ("fees", math.nan), ("fixed_fees", -1.0), ("fixed_fees", math.inf)],
)
def test_fees_must_be_finite_and_not_negative(option, value):
    with pytest.raises(ValueError, match=f"{option} must be a finite number at least 0"):
        mirvon.backtest(TRADES, closes(), base="USD", **{option: value})


# --- figures ----------------------------------------------------------------------


def test_figures_of_a_hand_made_series():
    times = T0 + DAY * np.arange(7)
    values = np.array([100.0, 120.0, 90.0, 60.0, 80.0, 130.0, 125.0])
    stats = performance_stats(times, values, rf=0.02, periods=252, trades=3, traded_value=400.0)
    r = np.array([0.2, -0.25, -1 / 3, 1 / 3, 0.625, -5 / 130])
    excess = r - 0.02 / 252
    assert stats["total_return"] == pytest.approx(0.25)
    assert stats["annual_return"] == pytest.approx(1.25 ** (252 / 6) - 1)
    assert stats["annual_volatility"] == pytest.approx(np.std(r, ddof=1) * math.sqrt(252))
    assert stats["sharpe"] == pytest.approx(excess.mean() / np.std(r, ddof=1) * math.sqrt(252))
    assert stats["sortino"] == pytest.approx(excess.mean() / math.sqrt(np.mean(np.minimum(excess, 0) ** 2)) * math.sqrt(252))
    # 120 down to 60 is the deepest fall; under water from day 1 until day 5.
    assert stats["max_drawdown"] == 0.5
    assert stats["max_drawdown_duration"] == dt.timedelta(days=4)
    assert stats["calmar"] == pytest.approx(stats["annual_return"] / 0.5)
    assert (stats["trades"], stats["turnover"]) == (3, pytest.approx(400.0 / values.mean()))
    np.testing.assert_allclose(drawdown(values), [0, 0, 0.25, 0.5, 1 / 3, 0, 5 / 130])


@pytest.mark.parametrize(
    "values, duration",
    [
        ([1.0, 2.0, 3.0], 0),  # never under water
        ([3.0, 2.0, 1.0], 2),  # under water to the last date
        # Back at the peak's value on day 2 ends the first spell; the second runs from day 2 to 5.
        ([2.0, 1.0, 2.0, 1.0, 1.5, 2.5], 3),
    ],
)
def test_drawdown_duration(values, duration):
    times = T0 + DAY * np.arange(len(values))
    stats = performance_stats(times, np.array(values))
    assert stats["max_drawdown_duration"] == dt.timedelta(days=duration)


def test_figures_agree_with_pandas_on_a_random_series():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(5)
    index = pd.bdate_range("2015-01-01", periods=750, tz="UTC")
    series = pd.Series(1000 * np.exp(np.cumsum(rng.normal(0.0004, 0.01, index.size))), index=index)
    times = index.as_unit("ms").asi8.astype(np.int64)
    stats = performance_stats(times, series.to_numpy(), rf=0.01)
    returns = series.pct_change().dropna()
    years = (index[-1] - index[0]).days / 365.25
    per_year = returns.size / years
    excess = returns - 0.01 / per_year
    wealth = series / series.cummax()
    assert stats["periods_per_year"] == pytest.approx(per_year)
    assert per_year == pytest.approx(261, abs=1)  # business days
    assert stats["total_return"] == pytest.approx(series.iloc[-1] / series.iloc[0] - 1)
    assert stats["annual_return"] == pytest.approx((series.iloc[-1] / series.iloc[0]) ** (1 / years) - 1)
    assert stats["annual_volatility"] == pytest.approx(returns.std() * math.sqrt(per_year))
    assert stats["sharpe"] == pytest.approx(excess.mean() / returns.std() * math.sqrt(per_year))
    assert stats["sortino"] == pytest.approx(excess.mean() / math.sqrt((excess.clip(upper=0) ** 2).mean()) * math.sqrt(per_year))
    assert stats["max_drawdown"] == pytest.approx(1 - wealth.min())


@pytest.mark.parametrize(
    "dates, message",
    [
        ([T0], "stats need the value on at least two dates to form a return; this backtest has 1"),
        ([], "this backtest has 0"),
    ],
)
def test_stats_say_why_they_cannot_be_computed(dates, message):
    result = mirvon.backtest(TRADES[:1], closes(), base="USD", cash=5000.0, dates=dates)
    with pytest.raises(ValueError, match=message):
        result.stats()


def test_returns_refuse_a_value_that_is_not_positive():
    # No initial cash: the purchase leaves a value of 0 to divide by.
    result = mirvon.backtest(TRADES[:1], closes(), base="USD")
    assert result.values.column("value")[0].as_py() == 0.0
    with pytest.raises(ValueError, match=r"the value is 0.0 at 2024-01-01T00:00:00\+00:00: simple returns need a positive value"):
        result.stats()


def test_stats_of_a_backtest_use_its_trades():
    result = mirvon.backtest(TRADES, closes(), base="USD", cash=10_000.0)
    stats = result.stats(periods_per_year=252)
    values = np.array(result.values.column("value").to_pylist())
    assert stats == performance_stats(
        T0 + DAY * np.arange(5), values, periods=252, trades=3, traded_value=2420.0
    )


# --- the picture ------------------------------------------------------------------


def test_plot_draws_value_and_drawdown():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    figure = mirvon.backtest(TRADES, closes(), base="USD", cash=10_000.0).plot()
    top, bottom = figure.axes
    assert list(top.lines[0].get_ydata()) == mirvon.backtest(TRADES, closes(), base="USD", cash=10_000.0).values.column("value").to_pylist()
    assert bottom.get_ylabel() == "drawdown %"


def test_plot_without_matplotlib_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    result = mirvon.backtest(TRADES, closes(), base="USD", cash=10_000.0)
    with pytest.raises(ImportError, match=r"matplotlib, which the 'examples' extra installs: pip install 'mirvon-basic\[examples\]'"):
        result.plot()


# --- bulk lookup against a plain per-event one --------------------------------------


class PerEvent:
    """The as-of rule written plainly: the latest non-null price at or before the time."""

    def __init__(self, rows):
        self.series = {}
        for time, name, value in rows:
            if name is not None and value is not None:
                self.series.setdefault(name, {})[time] = value

    def get_value(self, name, time):
        times = sorted(self.series[name])
        return self.series[name][times[bisect.bisect_right(times, time) - 1]]


def random_market(rng, n_rows):
    names = ["A", "B", "C"]
    # Each asset has its own dates and some null prices; rows of one time may
    # list the assets in any order, but each asset's prices go forward in time.
    drawn = {(int(T0 + rng.integers(0, 40) * DAY // 4), names[rng.integers(0, 3)]) for _ in range(n_rows)}
    drawn |= {(T0 - DAY, name) for name in names}  # every asset priced before the first event
    rows = [(time, name, None if rng.random() < 0.1 and time >= T0 else float(rng.lognormal()))
            for time, name in sorted(drawn)]
    rng.shuffle(rows)
    return sorted(rows, key=lambda row: row[0])  # stable: an order of its own within a time


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("form", ["long", "wide"])
def test_bulk_lookup_equals_the_per_event_lookup_bit_for_bit(seed, form):
    rng = np.random.default_rng(seed)
    rows = random_market(rng, 300)
    if form == "long":
        time, name, value = zip(*rows)
        table = pa.table({"time": pa.array(time, pa.int64()), "name": list(name), "value": pa.array(value, pa.float64())})
    else:
        # One row per time, an asset's column null where it has no price.
        by_time = {}
        for time, name, value in rows:
            if value is not None:
                by_time.setdefault(time, {})[name] = value
        rows = [(time, name, value) for time in sorted(by_time) for name, value in by_time[time].items()]
        times = sorted(by_time)
        table = pa.table({"time": pa.array(times, pa.int64()),
                          **{n: pa.array([by_time[t].get(n) for t in times], pa.float64()) for n in "ABC"}})
    event_times = np.sort(T0 + rng.integers(0, 48, 200) * DAY // 5)  # between and on price dates
    events = [("t" + str(k % 2), int(t), "+", float(rng.normal()), "ABCU"[rng.integers(0, 4)])
              for k, t in enumerate(event_times)]
    fees = {"fee": {"type": "phrase", "fn": lambda inputs: [inputs[0] * 0.5], "inp": ["C"]}}
    events += [("t0", int(event_times[-1]), "+", 1.0, "fee")]
    bulk = mirvon.backtest(events, table, base="U", expressions=fees)
    plain = mirvon.backtest(events, PerEvent(rows), base="U", expressions=fees)
    assert bulk.cashflows.column("value").to_pylist() == plain.cashflows.column("value").to_pylist()
    assert bulk.cashflows.equals(plain.cashflows)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_a_price_that_is_not_finite_where_an_event_needs_it_is_refused(bad):
    prices = pa.table({"time": pa.array([T0, T0 + DAY, T0 + 2 * DAY], pa.int64()),
                       "S": pa.array([1.0, bad, 3.0]), "B": pa.array([bad, 2.0, 2.0])})
    # B's bad price is never needed: its event comes after the next price.
    assert mirvon.backtest([("a", T0 + 2 * DAY, "+", 1.0, "B")], prices, base="USD").price == 2.0
    with pytest.raises(ValueError, match=rf"^the price of 'S' at or before 2024-01-02T12:00:00.000\+00:00 "
                       rf"\({T0 + DAY + DAY // 2} ms\) is {bad}: an event needs a finite price$"):
        mirvon.backtest([("a", T0, "+", 1.0, "S"), ("a", T0 + DAY + DAY // 2, "+", 1.0, "S")], prices, base="USD")
    # A name that only a phrase uses is looked up when the phrase needs it, and refused the same way.
    half = {"half": {"type": "phrase", "fn": lambda inputs: [inputs[0] / 2], "inp": ["B"]}}
    rows = [("a", T0 + DAY, "+", 1.0, "half"), ("a", T0 + DAY, "+", 1.0, "half"), ("a", T0 + DAY, "+", 1.0, "half")]
    assert mirvon.backtest(rows, prices, base="USD", expressions=half).price == 3.0
    with pytest.raises(ValueError, match=rf"^the price of 'B' at or before 2024-01-01T00:00:00.000\+00:00 \({T0} ms\) is {bad}"):
        mirvon.backtest([("a", T0, "+", 1.0, "half")], prices, base="USD", expressions=half)
