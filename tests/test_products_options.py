"""Options from terms: the same rows on the Black-Scholes grid and under Monte Carlo with regressors."""

import datetime as dt
import math

import numpy as np
import pyarrow.compute as pc
import pytest

import mirvon
from mirvon.products import options

VALUATION = dt.date(2024, 1, 2)
PRICING_TS = mirvon.to_millis(VALUATION)
SPOT, RATE, VOL = 100.0, 0.05, 0.2
DATASET = {
    "BASE": "USD",
    "ASSETS": {
        "USD": ("ZERO_RATES", np.array([[0.0, RATE], [30.0, RATE]])),
        "STOCK": ("FORWARDS", np.array([[0.0, SPOT], [30.0, SPOT * math.exp(RATE * 30)]])),
    },
    "PRICING_TS": PRICING_TS,
    "FD": {"N_X": 300, "MAX_X": 1.5, "TIMESTEP": 1 / 365},
    "BS": {"VOL": VOL, "ASSET": "STOCK"},
}
EXPIRY = dt.date(2025, 1, 1)
YEARS = (EXPIRY - VALUATION).days / 365
QUARTERS = [dt.date(2024, 4, 1), dt.date(2024, 7, 1), dt.date(2024, 10, 1)]
TERMS = {
    "contract": ["call", "put", "american", "bermudan", "short american", "itm call"],
    "asset": ["STOCK"] * 6,
    "type": ["call", "put", "put", "put", "put", "call"],
    "strike": [100.0, 100.0, 100.0, 100.0, 100.0, 90.0],
    "expiry": [EXPIRY] * 6,
    "style": ["european", "european", "american", "bermudan", "american", None],
    "quantity": [1.0, 1.0, 1.0, 1.0, -2.0, 3.0],
    "exercise_dates": [None, None, None, QUARTERS, None, None],
}


def normal(x):
    return 0.5 * (1 + math.erf(x / math.sqrt(2)))


def black_scholes(kind, strike, spot=SPOT, rate=RATE, vol=VOL, years=YEARS):
    n = normal
    d1 = (math.log(spot / strike) + (rate + vol * vol / 2) * years) / (vol * math.sqrt(years))
    d2 = d1 - vol * math.sqrt(years)
    if kind == "call":
        return spot * n(d1) - strike * math.exp(-rate * years) * n(d2)
    return strike * math.exp(-rate * years) * n(-d2) - spot * n(-d1)


@pytest.fixture(scope="module")
def book():
    return options(TERMS, after=VALUATION)


@pytest.fixture(scope="module")
def grid_prices(book):
    prices = mirvon.price_portfolio(book, DATASET, "blackscholes", workers=1).prices.to_pydict()
    assert prices["error"] == [None] * 6
    return dict(zip(prices["contract"], prices["price"]))


def american_reference():
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(2, 1, 2024)
    ql.Settings.instance().evaluationDate = today
    dividends, rates = (ql.YieldTermStructureHandle(ql.FlatForward(today, r, ql.Actual365Fixed())) for r in (0.0, RATE))
    vol = ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), VOL, ql.Actual365Fixed()))
    process = ql.BlackScholesMertonProcess(ql.QuoteHandle(ql.SimpleQuote(SPOT)), dividends, rates, vol)
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, 100.0), ql.AmericanExercise(today, ql.Date(1, 1, 2025)))
    option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, 800, 800, 0, ql.FdmSchemeDesc.CrankNicolson()))
    return option.NPV()


def test_grid_prices_match_closed_forms_and_references(grid_prices):
    assert grid_prices["call"] == pytest.approx(black_scholes("call", 100.0), abs=0.005)
    assert grid_prices["put"] == pytest.approx(black_scholes("put", 100.0), abs=0.005)
    assert grid_prices["itm call"] == pytest.approx(3 * black_scholes("call", 90.0), abs=0.015)
    # Exercise on every business day is a little short of continuous exercise.
    assert grid_prices["american"] == pytest.approx(american_reference(), abs=0.01)
    assert grid_prices["short american"] == pytest.approx(-2 * grid_prices["american"], rel=1e-12)
    assert grid_prices["put"] < grid_prices["bermudan"] < grid_prices["american"]


def test_bermudan_equals_the_two_track_exercise_pattern_on_the_grid(grid_prices):
    dates = [mirvon.to_millis(d) for d in QUARTERS + [EXPIRY]]
    rows = mirvon.exercise_rows("put", "exercise", dates, [(100.0, "USD"), (-1.0, "STOCK")])
    reference = mirvon.price(mirvon.events(rows, tracks=["put", "exercise"]), DATASET, "blackscholes").price
    assert grid_prices["bermudan"] == pytest.approx(reference, rel=1e-9)


def test_exercise_dates_and_rows(book):
    american = book.filter(pc.equal(book.column("contract"), "american"))
    days = sorted(set(american.column("time").to_pylist()))
    # Every business day after the valuation date, and the expiry (a holiday-free Wednesday).
    assert len(american) == 3 * len(days)
    assert days[0].date() == dt.date(2024, 1, 3) and days[-1].date() == EXPIRY
    assert all(d.weekday() < 5 for d in days)
    call = book.filter(pc.equal(book.column("contract"), "itm call")).to_pylist()
    assert [(r["op"], r["quantity"], r["unit"]) for r in call] == [("+", -270.0, "USD"), (">", 3.0, "STOCK"), ("+", 270.0, "USD")]
    short = book.filter(pc.equal(book.column("contract"), "short american")).column("op").to_pylist()
    assert set(short) == {"+", "<"}


class GBM:
    """Geometric Brownian motion of STOCK under the same drift and volatility as the grid."""

    def __init__(self, paths, seed):
        self.time, self.rng, self.stock = 0.0, np.random.default_rng(seed), np.full(paths, SPOT)

    def advance(self, t):
        step = t - self.time
        shock = self.rng.standard_normal(self.stock.size)
        self.stock = self.stock * np.exp((RATE - VOL * VOL / 2) * step + VOL * math.sqrt(step) * shock)
        self.time = t
        return math.exp(-RATE * step)

    def get_value(self, name):
        return self.stock if name == "STOCK" else None


@pytest.mark.parametrize("contract", ["call", "put", "bermudan", "american"])
def test_same_rows_under_monte_carlo_with_regressors(book, grid_prices, contract):
    paths = 20_000 if contract != "american" else 4_000
    dataset = dict(DATASET, MC={"PATHS": paths, "SEED": 5, "REGRESSORS": ["STOCK"], "DEGREE": 2})
    rows = book.filter(pc.equal(book.column("contract"), contract))
    result = mirvon.price(rows, dataset, "mc", state=GBM(paths, seed=5), statistics=["PV_VEC"])
    error = result.pv_vec.std() / math.sqrt(paths)
    assert abs(result.price - grid_prices[contract]) < 3 * error + 0.01


def test_bad_option_terms_are_listed():
    terms = dict(TERMS, type=["call", "straddle", "put", "put", "put", "call"],
                 exercise_dates=[None, None, None, [dt.date(2026, 1, 1)], None, None],
                 strike=[100.0, 100.0, None, 100.0, 100.0, 90.0])
    with pytest.raises(ValueError) as caught:
        options(terms)
    text = str(caught.value)
    assert "contract 'put' (row 1): 'type' is 'straddle'" in text
    assert "contract 'american' (row 2): 'strike' is null" in text
    assert "contract 'bermudan' (row 3): 'exercise_dates' holds a date after 'expiry'" in text
    assert "contract 'american' (row 2): 'start' is needed" in text
    assert "contract 'call' " not in text
