"""Callable bonds and Bermudan swaptions from terms on the Hull-White grid, against QuantLib's Hull-White model."""

import datetime as dt

import numpy as np
import pytest

import mirvon
from mirvon.products import bermudan_swaptions, callable_bonds, fixed_rate_bonds, zero_curve
from products_oracle import date, ql

VALUATION = np.datetime64("2024-01-02")
MEANREV, VOL = 0.03, 0.01
CURVE = zero_curve({"instrument": ["deposit", "swap", "swap", "swap", "swap"], "tenor": ["6M", "2Y", "5Y", "10Y", "30Y"],
                    "rate": [0.05, 0.045, 0.042, 0.041, 0.04]}, VALUATION)
DATASET = {
    "BASE": "USD", "ASSETS": {"USD": CURVE}, "PRICING_TS": mirvon.to_millis(VALUATION),
    "FD": {"N_X": 200, "MAX_X": 0.2, "TIMESTEP": 1 / 365}, "HW": {"MEANREV": MEANREV, "VOL": VOL},
}
ANNUAL = {"frequency": [1], "day_count": ["ACT/365F"], "convention": ["unadjusted"]}


@pytest.fixture(scope="module")
def hull_white():
    ql.Settings.instance().evaluationDate = date(VALUATION)
    times, rates = CURVE[1][:, 0], CURVE[1][:, 1]
    dates = [date(VALUATION)] + [date(VALUATION + int(round(t * 365))) for t in times]
    curve = ql.YieldTermStructureHandle(ql.DiscountCurve(dates, [1.0] + list(np.exp(-times * rates)), ql.Actual365Fixed()))
    return curve, ql.HullWhite(curve, MEANREV, VOL)


def grid_price(book):
    prices = mirvon.price_portfolio(book, DATASET, "hullwhite", workers=1).prices.to_pydict()
    assert prices["error"] == [None] * len(prices["error"])
    return prices["price"]


def annual_schedule(start, end):
    return ql.Schedule(date(start), date(end), ql.Period(1, ql.Years), ql.NullCalendar(), ql.Unadjusted, ql.Unadjusted,
                       ql.DateGeneration.Backward, False)


def test_callable_bond_against_quantlib_tree(hull_white):
    _, model = hull_white
    terms = dict(ANNUAL, contract=["c"], issue=[dt.date(2024, 1, 2)], maturity=[dt.date(2034, 1, 2)], coupon=[0.05],
                 first_call=[dt.date(2027, 1, 2)])
    price, = grid_price(callable_bonds(terms, after=VALUATION))
    calls = ql.CallabilitySchedule()
    for year in range(2027, 2034):
        calls.append(ql.Callability(ql.BondPrice(100.0, ql.BondPrice.Clean), ql.Callability.Call, ql.Date(2, 1, year)))
    bond = ql.CallableFixedRateBond(0, 100.0, annual_schedule("2024-01-02", "2034-01-02"), [0.05], ql.Actual365Fixed(),
                                    ql.Unadjusted, 100.0, ql.Date(2, 1, 2024), calls)
    bond.setPricingEngine(ql.TreeCallableFixedRateBondEngine(model, 1000))
    assert price == pytest.approx(bond.NPV(), abs=0.003)


def test_call_that_never_pays_leaves_the_bond_and_calls_sit_after_coupons():
    terms = dict(ANNUAL, contract=["c"], issue=[dt.date(2024, 1, 2)], maturity=[dt.date(2029, 1, 2)], coupon=[0.05],
                 first_call=[dt.date(2026, 1, 2)], call_price=[1e6])
    book = callable_bonds(terms)
    rows = [(r["time"].year, r["op"]) for r in book.to_pylist()]
    assert rows == [(2025, "+"), (2026, "+"), (2026, "<"), (2027, "+"), (2027, "<"), (2028, "+"), (2028, "<"),
                    (2029, "+"), (2029, "+")]
    plain = fixed_rate_bonds({k: v for k, v in terms.items() if k not in ("first_call", "call_price")})
    assert grid_price(book) == pytest.approx(grid_price(plain), rel=1e-12)


@pytest.mark.parametrize("last_exercise, tolerance", [(dt.date(2026, 1, 2), 2e-4), (None, 3e-3)])
def test_swaption_against_quantlib(hull_white, last_exercise, tolerance):
    curve, model = hull_white
    terms = dict(ANNUAL, contract=["s"], start=[dt.date(2024, 1, 2)], maturity=[dt.date(2034, 1, 2)], fixed_rate=[0.042],
                 first_exercise=[dt.date(2026, 1, 2)], last_exercise=[last_exercise])
    book = bermudan_swaptions(terms, after=VALUATION)
    assert book.column("track").to_pylist()[0] == "swaption"
    price, = grid_price(book)

    fixed = annual_schedule("2026-01-02", "2034-01-02")
    index = ql.IborIndex("float", ql.Period(1, ql.Years), 0, ql.USDCurrency(), ql.NullCalendar(), ql.Unadjusted, False,
                         ql.Actual365Fixed(), curve)
    swap = ql.VanillaSwap(ql.Swap.Payer, 100.0, fixed, 0.042, ql.Actual365Fixed(), fixed, index, 0.0, ql.Actual365Fixed())
    if last_exercise is None:
        swaption = ql.Swaption(swap, ql.BermudanExercise(list(fixed)[:-1]))
        swaption.setPricingEngine(ql.TreeSwaptionEngine(model, 1000))
    else:
        swaption = ql.Swaption(swap, ql.EuropeanExercise(ql.Date(2, 1, 2026)))
        swaption.setPricingEngine(ql.JamshidianSwaptionEngine(model))
    assert price == pytest.approx(swaption.NPV(), rel=tolerance)


def test_seasoned_swaption_drops_the_periods_before_its_next_exercise():
    terms = dict(ANNUAL, contract=["s"], start=[dt.date(2020, 1, 2)], maturity=[dt.date(2030, 1, 2)], fixed_rate=[0.04],
                 side=["receiver"])
    book = bermudan_swaptions(terms, after=dt.date(2024, 6, 1))
    first = book.slice(0, 2).to_pylist()
    assert [(r["track"], r["op"], r["unit"], r["time"].date()) for r in first] == [
        ("swaption", ">", "swap", dt.date(2025, 1, 2)), ("swap", "+", "USD", dt.date(2025, 1, 2))]
    assert first[1]["quantity"] == -100.0  # a receiver pays floating: the notional at the start is paid
