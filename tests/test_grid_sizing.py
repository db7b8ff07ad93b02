"""Grids sized for the user: a dataset without "FD" gets N_X, MAX_X and
TIMESTEP from the volatility, the contract's length and `accuracy`, and
prices within that relative accuracy across volatilities and maturities."""

import math

import numpy as np
import pyarrow as pa
import pytest

import mirvon
from conftest import YEAR
from mirvon.grid_sizing import Grid

T0 = 1_704_067_200_000  # 2024-01-01T00:00:00Z
RATE = 0.03
SPOT = 100.0
VOLS = [0.05, 0.2, 0.5, 1.0, 1.5]
YEARS = [0.1, 1.0, 5.0, 30.0]


def market(vol):
    return {
        "BASE": "USD",
        "ASSETS": {
            "USD": ("ZERO_RATES", np.array([[0.0, RATE], [60.0, RATE]])),
            "S": ("FORWARDS", np.array([[0.0, SPOT], [60.0, SPOT * math.exp(RATE * 60.0)]])),
        },
        "PRICING_TS": T0,
        "BS": {"VOL": vol, "ASSET": "S"},
    }


def forward(years):
    return SPOT * math.exp(RATE * years)


def at(years):
    return T0 + round(years * YEAR)


def european_put(years):
    # Struck at the forward, so that the price is a fair share of the spot at
    # every volatility and maturity and a relative error means something.
    strike, t = forward(years), at(years)
    return [("P", t, ">", 0.0, "USD"), ("P", t, "+", strike, "USD"), ("P", t, "+", -1.0, "S")]


def american_put(years):
    """Exercise weekly (at most 520 dates), struck at the forward."""
    dates = min(math.ceil(52 * years), 520)
    times = [T0 + round(years * YEAR * k / dates) for k in range(dates + 1)]
    return mirvon.exercise_rows("P", "E", times, [(forward(years), "USD"), (-1.0, "S")])


def black_scholes_put(vol, years):
    strike, sd = forward(years), vol * math.sqrt(years)
    d1 = (math.log(SPOT / strike) + (RATE + 0.5 * vol * vol) * years) / sd
    cdf = lambda x: 0.5 * (1.0 + math.erf(x / math.sqrt(2.0)))  # noqa: E731
    return strike * math.exp(-RATE * years) * cdf(-(d1 - sd)) - SPOT * cdf(-d1)


@pytest.mark.parametrize("years", YEARS)
@pytest.mark.parametrize("vol", VOLS)
def test_european_put_within_the_default_accuracy_of_the_closed_form(vol, years):
    result = mirvon.price(european_put(years), market(vol), "blackscholes")
    assert result.price == pytest.approx(black_scholes_put(vol, years), rel=1e-4)
    assert result.grid.sized


@pytest.mark.parametrize("years", YEARS)
@pytest.mark.parametrize("vol", VOLS)
def test_american_put_within_the_default_accuracy_of_a_fine_grid(vol, years):
    rows = american_put(years)
    fine = mirvon.price(rows, market(vol), "blackscholes", accuracy=4e-6).price
    assert mirvon.price(rows, market(vol), "blackscholes").price == pytest.approx(fine, rel=1e-4)


def test_a_looser_accuracy_gives_a_smaller_grid_within_it():
    rows, reference = european_put(1.0), black_scholes_put(0.3, 1.0)
    loose = mirvon.price(rows, market(0.3), "blackscholes", accuracy=1e-2)
    tight = mirvon.price(rows, market(0.3), "blackscholes")
    assert loose.grid.n_x < tight.grid.n_x / 5 and loose.grid.timestep > 5 * tight.grid.timestep
    assert loose.price == pytest.approx(reference, rel=1e-2)


def hull_white(vol=0.01, meanrev=0.1):
    dataset = market(0.0)
    del dataset["BS"]
    # A sloped curve, so that phi changes over each step.
    times = np.linspace(0.0, 60.0, 61)
    dataset["ASSETS"]["USD"] = ("ZERO_RATES", np.column_stack([times, 0.01 + 0.04 * (1 - np.exp(-times / 8))]))
    dataset["HW"] = {"MEANREV": meanrev, "VOL": vol}
    return dataset


@pytest.mark.parametrize("vol, meanrev, years", [(0.01, 0.1, 10.0), (0.02, 0.03, 30.0), (0.005, 0.0, 2.0)])
def test_hull_white_zero_coupon_bond_within_the_default_accuracy_of_the_curve(vol, meanrev, years):
    dataset = hull_white(vol, meanrev)
    rows = [("P", at(years), "+", 1.0, "USD")]
    result = mirvon.price(rows, dataset, "hullwhite")
    assert result.price == pytest.approx(mirvon.price(rows, dataset, "fixed").price, rel=1e-4)
    assert result.grid.phi == "average" and result.grid.sized


@pytest.mark.parametrize(
    "vol, meanrev, expiry, maturity",
    [(0.005, 0.3, 10.0, 30.0), (0.02, 0.03, 10.0, 30.0), (0.01, 0.1, 1.0, 5.0), (0.005, 0.1, 10.0, 30.0)],
)
def test_hull_white_bond_option_within_the_default_accuracy_of_the_closed_form(vol, meanrev, expiry, maturity):
    dataset = hull_white(vol, meanrev)

    def bond(years):
        return mirvon.price([("B", at(years), "+", 1.0, "USD")], dataset, "fixed").price

    # A call on the bond paying 1 at `maturity`, struck at its forward, by
    # Jamshidian's formula.
    strike = bond(maturity) / bond(expiry)
    spread = vol / meanrev * (1 - math.exp(-meanrev * (maturity - expiry)))
    spread *= math.sqrt(-math.expm1(-2 * meanrev * expiry) / (2 * meanrev))
    cdf = lambda x: 0.5 * (1.0 + math.erf(x / math.sqrt(2.0)))  # noqa: E731
    closed = bond(maturity) * cdf(spread / 2) - strike * bond(expiry) * cdf(-spread / 2)
    t = at(expiry)
    rows = [("P", t, ">", 0.0, "USD"), ("P", t, "+", -strike, "USD"), ("P", t, "+", 1.0, "B"), ("B", at(maturity), "+", 1.0, "USD")]
    assert mirvon.price(rows, dataset, "hullwhite").price == pytest.approx(closed, rel=1e-4)


def test_result_grid_tells_the_grid_used():
    sized = mirvon.price(european_put(1.0), market(0.2), "blackscholes", statistics=["PV_VEC"])
    assert sized.grid == Grid(sized.grid.n_x, sized.grid.max_x, sized.grid.timestep, 1, None, sized=True)
    assert sized.pv_vec.size == 2 * sized.grid.n_x + 1
    given = dict(market(0.2), FD={"N_X": 100, "MAX_X": 1.0, "TIMESTEP": 0.01})
    assert mirvon.price(european_put(1.0), given, "blackscholes").grid == Grid(100, 1.0, 0.01)
    assert mirvon.price(european_put(1.0), market(0.2), "fixed").grid is None


def test_damped_steps_only_where_events_are_few():
    # Each damped step is first order; after every one of a daily exercise's
    # events they would cost more than they give.
    assert mirvon.price(european_put(1.0), market(0.2), "blackscholes").grid.rannacher == 1
    daily = [T0 + YEAR * k // 365 for k in range(366)]
    rows = mirvon.exercise_rows("P", "E", daily, [(100.0, "USD"), (-1.0, "S")])
    assert mirvon.price(rows, market(0.2), "blackscholes").grid.rannacher == 0


@pytest.mark.parametrize("accuracy", [0.0, 1.0, -1e-4, True, "1e-4"])
def test_accuracy_must_be_a_relative_error(accuracy):
    with pytest.raises(ValueError, match="accuracy must be a relative error"):
        mirvon.price(european_put(1.0), market(0.2), "blackscholes", accuracy=accuracy)


def test_a_portfolio_sizes_each_contract_as_mirvon_price_does():
    book = {"short": european_put(0.25), "long": european_put(20.0), "american": american_put(2.0)}
    rows = [(c, *row) for c, contract in book.items() for row in contract]
    table = pa.table(
        {
            "contract": [r[0] for r in rows],
            "track": [r[1] for r in rows],
            "time": pa.array([r[2] for r in rows], pa.timestamp("ms", tz="UTC")),
            "op": [r[3] for r in rows],
            "quantity": [r[4] for r in rows],
            "unit": [r[5] for r in rows],
        }
    )
    for statistics in ((), ("CASHFLOW",)):
        prices = mirvon.price_portfolio(table, market(0.4), "blackscholes", workers=1, statistics=statistics).prices
        got = dict(zip(prices.column("contract").to_pylist(), prices.column("price").to_pylist()))
        for name, contract in book.items():
            assert got[name] == mirvon.price(contract, market(0.4), "blackscholes").price
