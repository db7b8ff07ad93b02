"""Zero curves bootstrapped from deposits and par swaps: exact repricing, QuantLib's curve, bad quote sets."""

import datetime as dt

import numpy as np
import pytest

from mirvon.products import zero_curve
from products_oracle import CONVENTIONS, DAY_COUNTS, calendar, date, ql, schedule

VALUATION = np.datetime64("2024-01-15")
QUOTES = {
    "instrument": ["deposit"] * 3 + ["swap"] * 8,
    "tenor": ["1M", "3M", "6M", "1Y", "2Y", "3Y", "5Y", "7Y", "10Y", "20Y", "30Y"],
    "rate": [0.0530, 0.0535, 0.0528, 0.0505, 0.0462, 0.0431, 0.0405, 0.0398, 0.0395, 0.0401, 0.0385],
}


def discount(curve, days):
    """Discount factors on the engine's interpolation: rate x time linear between points, through 0 at time 0."""
    times = np.asarray(days, dtype=np.int64) / 365.0
    nodes, rates = curve[1][:, 0], curve[1][:, 1]
    return np.exp(-np.interp(times, np.concatenate([[0.0], nodes]), np.concatenate([[0.0], nodes * rates])))


@pytest.mark.parametrize(
    "frequency, fixed_day_count, convention, holidays",
    [(1, "30/360", "modified_following", []), (2, "ACT/360", "following", ["2025-01-15", "2029-01-15", "2034-01-16"])],
)
def test_curve_reprices_every_quote_and_equals_quantlib(frequency, fixed_day_count, convention, holidays):
    holiday_days = np.array(holidays, dtype="datetime64[D]")
    curve = zero_curve(QUOTES, VALUATION, fixed_frequency=frequency, fixed_day_count=fixed_day_count,
                       convention=convention, calendar=holiday_days)
    assert curve[0] == "ZERO_RATES" and curve[1].shape == (11, 2)

    cal = calendar(holiday_days)
    ql.Settings.instance().evaluationDate = date(VALUATION)
    index = ql.IborIndex("float", ql.Period(6, ql.Months), 0, ql.USDCurrency(), cal, CONVENTIONS[convention], False,
                         ql.Actual360())
    helpers = []
    for kind, tenor, rate in zip(QUOTES["instrument"], QUOTES["tenor"], QUOTES["rate"]):
        period = ql.Period(tenor)
        if kind == "deposit":
            helpers.append(ql.DepositRateHelper(ql.QuoteHandle(ql.SimpleQuote(rate)), period, 0, cal,
                                                CONVENTIONS[convention], False, ql.Actual360()))
        else:
            helpers.append(ql.SwapRateHelper(ql.QuoteHandle(ql.SimpleQuote(rate)), period, cal,
                                             ql.Period(12 // frequency, ql.Months).frequency(), CONVENTIONS[convention],
                                             DAY_COUNTS[fixed_day_count], index))
    reference = ql.PiecewiseLogLinearDiscount(date(VALUATION), helpers, ql.Actual365Fixed())

    for kind, tenor, rate, helper in zip(QUOTES["instrument"], QUOTES["tenor"], QUOTES["rate"], helpers):
        pillar = helper.pillarDate()
        pillar_days = pillar.serialNumber() - date(VALUATION).serialNumber()
        assert abs(discount(curve, [pillar_days])[0] - reference.discount(pillar)) < 1e-12, tenor
        # Reprice the quote itself on our curve, as the engine would discount.
        if kind == "deposit":
            fraction = DAY_COUNTS["ACT/360"].yearFraction(date(VALUATION), pillar)
            implied = (1.0 / discount(curve, [pillar_days])[0] - 1.0) / fraction
        else:
            sched = schedule(VALUATION, (date(VALUATION) + ql.Period(tenor)).ISO(), 12 // frequency, cal, convention)
            dates = list(sched)
            pays = [d.serialNumber() - date(VALUATION).serialNumber() for d in dates[1:]]
            fractions = [DAY_COUNTS[fixed_day_count].yearFraction(a, b) for a, b in zip(dates, dates[1:])]
            implied = (1.0 - discount(curve, [pays[-1]])[0]) / np.dot(fractions, discount(curve, pays))
        assert abs(implied - rate) < 1e-12, tenor


def test_maturity_dates_may_replace_tenors():
    by_tenor = zero_curve({"instrument": ["deposit", "swap"], "tenor": ["6M", "2Y"], "rate": [0.05, 0.045]}, VALUATION)
    by_date = zero_curve({"instrument": ["deposit", "swap"], "maturity": [dt.date(2024, 7, 15), dt.date(2026, 1, 15)],
                          "rate": [0.05, 0.045]}, VALUATION)
    np.testing.assert_array_equal(by_tenor[1], by_date[1])


@pytest.mark.parametrize(
    "quotes, message",
    [
        ({"instrument": ["deposit", "deposit"], "tenor": ["6M", "3M"], "rate": [0.05, 0.05]},
         "quote 1 (deposit 3M): matures at 2024-04-15, not after the quote before it (2024-07-15)"),
        ({"instrument": ["deposit"], "tenor": ["1Y"], "rate": [-1.5]},
         "quote 0 (deposit 1Y): gives a discount factor that is not positive"),
        ({"instrument": ["deposit", "swap"], "tenor": ["1Y", "10Y"], "rate": [0.05, -0.5]},
         "quote 1 (swap 10Y): no positive discount factor reprices it"),
        ({"instrument": ["future"], "tenor": ["1Y"], "rate": [0.05]}, "quote 0 (future 1Y): needs an instrument"),
        ({"instrument": ["swap"], "tenor": ["1Q"], "rate": [0.05]}, "quote 0 (swap 1Q): tenor '1Q' is not"),
        ({"instrument": ["deposit"], "tenor": [3], "rate": [0.05]}, "quote 0 (deposit 3): tenor '3' is not"),
    ],
)
def test_quotes_that_cannot_be_bootstrapped_are_named(quotes, message):
    with pytest.raises(ValueError, match="the quotes cannot be bootstrapped") as caught:
        zero_curve(quotes, VALUATION)
    assert message in str(caught.value)
