"""Swaps and bonds from terms, priced by mirvon.price_portfolio against QuantLib on one curve."""

import datetime as dt

import numpy as np
import pyarrow as pa
import pytest

import mirvon
from mirvon.products import fixed_rate_bonds, swaps, zero_curve
from products_oracle import CONVENTIONS, DAY_COUNTS, calendar, date, ql, schedule

VALUATION = np.datetime64("2024-03-15")
PRICING_TS = int(VALUATION.astype("datetime64[ms]").astype(np.int64))
HOLIDAYS = np.array(["2024-07-04", "2025-12-25", "2026-01-01", "2027-05-31", "2030-07-04"], dtype="datetime64[D]")
CURVE = zero_curve(
    {"instrument": ["deposit", "deposit", "swap", "swap", "swap", "swap", "swap"],
     "tenor": ["3M", "6M", "1Y", "3Y", "5Y", "10Y", "30Y"],
     "rate": [0.052, 0.051, 0.049, 0.044, 0.041, 0.040, 0.039]},
    VALUATION, calendar=HOLIDAYS,
)
DATASET = {"BASE": "USD", "ASSETS": {"USD": CURVE}, "PRICING_TS": PRICING_TS}


@pytest.fixture(scope="module")
def curve_handle():
    """QuantLib's curve through the same points, log-linear in discount factors on ACT/365F times."""
    ql.Settings.instance().evaluationDate = date(VALUATION)
    times, rates = CURVE[1][:, 0], CURVE[1][:, 1]
    days = np.rint(times * 365).astype(int)
    dates = [date(VALUATION)] + [date(VALUATION + int(d)) for d in days]
    curve = ql.DiscountCurve(dates, [1.0] + list(np.exp(-times * rates)), ql.Actual365Fixed(), ql.NullCalendar(),
                             ql.LogLinear())
    return ql.YieldTermStructureHandle(curve)


def prices(book):
    table = mirvon.price_portfolio(book, DATASET, "fixed", workers=1).prices.to_pydict()
    assert all(error is None for error in table["error"]), table["error"]
    return dict(zip(table["contract"], table["price"]))


def test_swaps_equal_quantlib_vanilla_swaps(curve_handle):
    rng = np.random.default_rng(11)
    size = 40
    start = VALUATION + rng.integers(-700, 700, size)
    terms = {
        "contract": [f"s{i}" for i in range(size)],
        "start": start,
        "maturity": start + rng.integers(400, 365 * 15, size),
        "fixed_rate": rng.uniform(0.01, 0.07, size),
        "frequency": rng.choice([1, 2, 4], size),
        "float_frequency": rng.choice([2, 4, 12], size),
        "side": rng.choice(["payer", "receiver"], size),
        "notional": rng.uniform(1e5, 1e7, size),
        "day_count": rng.choice(list(DAY_COUNTS), size),
        "convention": rng.choice(["following", "modified_following"], size),
        "last_fixing": rng.uniform(0.03, 0.06, size),
        "calendar": ["X"] * size,
    }
    book = swaps(terms, after=VALUATION, calendars={"X": HOLIDAYS})
    ours = prices(book)

    cal = calendar(HOLIDAYS)
    for i, contract in enumerate(terms["contract"]):
        ql.IndexManager.instance().clearHistories()
        convention = terms["convention"][i]
        fixed = schedule(start[i], terms["maturity"][i], 12 // terms["frequency"][i], cal, convention)
        floating = schedule(start[i], terms["maturity"][i], 12 // terms["float_frequency"][i], cal, convention)
        index = ql.IborIndex("float", ql.Period(12 // int(terms["float_frequency"][i]), ql.Months), 0,
                             ql.USDCurrency(), cal, CONVENTIONS[convention], False, ql.Actual360(), curve_handle)
        for accrual_start in list(floating)[:-1]:
            if accrual_start <= date(VALUATION):
                index.addFixing(accrual_start, terms["last_fixing"][i], True)
        side = ql.Swap.Payer if terms["side"][i] == "payer" else ql.Swap.Receiver
        swap = ql.VanillaSwap(side, terms["notional"][i], fixed, terms["fixed_rate"][i],
                              DAY_COUNTS[terms["day_count"][i]], floating, index, 0.0, ql.Actual360())
        swap.setPricingEngine(ql.DiscountingSwapEngine(curve_handle))
        assert ours[contract] == pytest.approx(swap.NPV(), rel=1e-10, abs=1e-6), contract


def test_started_swap_without_its_fixing_is_named():
    terms = {"contract": ["fresh", "running"], "start": [dt.date(2025, 1, 2), dt.date(2023, 1, 3)],
             "maturity": [dt.date(2030, 1, 2), dt.date(2028, 1, 3)], "fixed_rate": [0.04, 0.04], "frequency": [1, 1]}
    with pytest.raises(ValueError, match=r"contract 'running' \(row 1\): 'last_fixing' is needed") as caught:
        swaps(terms, after=VALUATION)
    assert "'fresh'" not in str(caught.value)
    # Before either has started, no fixing is needed.
    assert swaps(terms, after=dt.date(2022, 1, 1)).num_rows > 0


def test_bonds_equal_quantlib_bond_npv(curve_handle):
    rng = np.random.default_rng(12)
    size = 40
    issue = VALUATION + rng.integers(-365 * 10, 365, size)
    terms = pa.table({
        "contract": [f"b{i}" for i in range(size)],
        "issue": issue,
        "maturity": np.maximum(issue + rng.integers(365, 365 * 25, size), VALUATION + 30),
        "coupon": rng.uniform(0.0, 0.08, size),
        "frequency": rng.choice([1, 2, 4, 12], size),
        "day_count": rng.choice(list(DAY_COUNTS), size),
    })
    ours = prices(fixed_rate_bonds(terms, after=VALUATION))
    for i, contract in enumerate(terms.column("contract").to_pylist()):
        row = terms.slice(i, 1).to_pylist()[0]
        sched = schedule(row["issue"], row["maturity"], 12 // row["frequency"], ql.WeekendsOnly(), "modified_following")
        bond = ql.FixedRateBond(0, 100.0, sched, [row["coupon"]], DAY_COUNTS[row["day_count"]], ql.ModifiedFollowing)
        bond.setPricingEngine(ql.DiscountingBondEngine(curve_handle))
        assert ours[contract] == pytest.approx(bond.NPV(), rel=1e-10), contract
