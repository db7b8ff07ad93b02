"""The front door refuses grid runs whose price would be silently wrong: rows
out of time order, rows before PRICING_TS, a grid too narrow for the
volatility. The engine itself prices all three (and is left so); these
tests show the wrong numbers it gives and that mirvon.price, the portfolio
and the book-wide check refuse them, naming rows and the fix."""

import math
import re

import numpy as np
import pyarrow as pa
import pytest

import _mirvon
import mirvon
from conftest import YEAR
from mirvon.grid_guards import book_refusals, check_grid
from mirvon.portfolio import Contracts

T0 = 1_704_067_200_000  # 2024-01-01T00:00:00Z
RATE = 0.05


def bs(vol=0.2, max_x=1.5, n_x=150, timestep=0.01):
    return {
        "BASE": "USD",
        "ASSETS": {
            "USD": ("ZERO_RATES", np.array([[0.0, RATE], [50.0, RATE]])),
            "S": ("FORWARDS", np.array([[0.0, 100.0], [50.0, 100.0 * math.exp(RATE * 50.0)]])),
        },
        "PRICING_TS": T0,
        "FD": {"N_X": n_x, "MAX_X": max_x, "TIMESTEP": timestep},
        "BS": {"VOL": vol, "ASSET": "S"},
    }


def hw(vol=0.01, meanrev=0.1, max_x=0.1, n_x=100):
    dataset = bs(max_x=max_x, n_x=n_x, timestep=1 / 48)
    del dataset["BS"]
    dataset["HW"] = {"MEANREV": meanrev, "VOL": vol}
    return dataset


def share(years=1.0):
    return [("P", T0 + round(years * YEAR), "+", 1.0, "S")]


PAYMENTS = [("P", T0 + 2 * YEAR, "+", 1.0, "USD"), ("P", T0 + YEAR, "+", 1.0, "USD")]


@pytest.mark.parametrize(
    "rows, dataset, right",
    [
        (share(), bs(vol=5.0), 100.0),  # one share
        (share(), bs(vol=20.0), 100.0),
        (PAYMENTS, bs(), math.exp(-RATE) + math.exp(-RATE * 2)),
        ([("P", T0 // 1000 + YEAR // 1000, "+", 5.0, "USD")], bs(), 5.0 * math.exp(-RATE)),  # meant in a year
    ],
    ids=["vol 5", "vol 20", "out of order", "times in seconds"],
)
def test_the_engine_prices_these_wrongly_and_the_front_door_refuses_them(rows, dataset, right):
    engine_price = _mirvon.fd_blackscholes_price(mirvon.events(rows), mirvon.Stats(), dataset, {})
    assert abs(engine_price - right) > 0.01 * right
    with pytest.raises(ValueError):
        mirvon.price(rows, dataset, "blackscholes")


@pytest.mark.parametrize(
    "rows, dataset, model, pieces",
    [
        (
            [("P", T0 + 2 * YEAR, "+", 1.0, "USD"), ("P", T0 + YEAR, "+", 1.0, "USD"), ("P", T0 + YEAR // 2, "+", 1.0, "USD")],
            bs(),
            "blackscholes",
            ["rows 1, 2: earlier than the row before it", "row 1 at 2024-12-31T00:00:00.000+00:00", "sort the contract's rows by time"],
        ),
        (
            [("P", T0 - YEAR, "+", 1.0, "USD"), ("P", T0 + YEAR, "+", 1.0, "USD")],
            hw(),
            "hullwhite",
            ["row 0: before PRICING_TS (2024-01-01T00:00:00.000+00:00)", "would book it undiscounted"],
        ),
        (
            [("P", (T0 + YEAR) // 1000, "+", 1.0, "USD")],
            bs(),
            "blackscholes",
            ["row 0: before PRICING_TS", "look like seconds: as milliseconds row 0 is 2024-12-31T00:00:00.000+00:00"],
        ),
        (
            share(),
            bs(vol=1.0),
            "blackscholes",
            ["MAX_X 1.5 covers 1.5 standard deviations of ln S", "at least 3", "Use MAX_X 5 (5 standard deviations)"],
        ),
        (
            share(4.0),
            bs(vol=0.3, max_x=1.5),  # 0.6 in ln S over 4 years: 2.5 deviations
            "blackscholes",
            ["covers 2.5 standard deviations", "over the 4 years", "Use MAX_X 3 "],
        ),
        (
            # sqrt((1 - e^-2aT) / 2a) at a = 0.1, T = 10: 2.079; 0.03 of it is 0.0624 in r.
            [("P", T0 + 10 * YEAR, "+", 1.0, "USD")],
            hw(vol=0.03, max_x=0.1),
            "hullwhite",
            ["covers 1.6 standard deviations of r", "is 0.06238", "Use MAX_X 0.32 "],
        ),
    ],
    ids=["out of order", "before PRICING_TS", "times in seconds", "narrow BS", "narrow BS long", "narrow HW"],
)
def test_guards_name_the_rows_and_the_fix(rows, dataset, model, pieces):
    with pytest.raises(ValueError) as caught:
        mirvon.price(rows, dataset, model)
    for piece in pieces:
        assert piece in str(caught.value)


def test_the_advised_width_prices_right():
    with pytest.raises(ValueError, match=r"Use MAX_X (\S+) ") as caught:
        mirvon.price(share(), bs(vol=1.0), "blackscholes")
    max_x = float(re.search(r"Use MAX_X (\S+) ", str(caught.value)).group(1))
    # N_X raised in proportion, as the message says.
    wide = bs(vol=1.0, max_x=max_x, n_x=round(150 * max_x / 1.5))
    assert mirvon.price(share(), wide, "blackscholes").price == pytest.approx(100.0, abs=0.01)


@pytest.mark.parametrize(
    "rows, dataset, model",
    [
        (share(), bs(vol=0.5), "blackscholes"),  # exactly 3 deviations
        ([("P", T0, "+", 1.0, "S"), ("P", T0, "+", 1.0, "S")], bs(vol=50.0), "blackscholes"),  # no time to diffuse
        ([("P", T0 + 30 * YEAR, "+", 1.0, "USD")], hw(vol=0.01, meanrev=0.0, max_x=0.2), "hullwhite"),
    ],
    ids=["3 deviations", "all at PRICING_TS", "hw no mean reversion"],
)
def test_grids_wide_enough_and_ordered_rows_pass(rows, dataset, model):
    check_grid(mirvon.events(rows), dataset, model)


def test_other_models_are_not_guarded():
    # The forward engines refuse disorder themselves, with their own error.
    with pytest.raises(RuntimeError, match="earlier than the current time"):
        mirvon.price(PAYMENTS, bs(), "fixed")


def random_book(seed, n_contracts=40):
    rng = np.random.default_rng(seed)
    book = {}
    for c in range(n_contracts):
        n = int(rng.integers(1, 6))
        times = np.sort(rng.integers(-YEAR // 4, 6 * YEAR, n))
        if rng.random() < 0.3:
            rng.shuffle(times)
        book[c] = [("P", T0 + int(t), "+", 1.0, "S") for t in times]
    return book


def book_table(book):
    rows = [(c, *row) for c, contract in book.items() for row in contract]
    return pa.table(
        {
            "contract": [r[0] for r in rows],
            "track": [r[1] for r in rows],
            "time": pa.array([r[2] for r in rows], pa.timestamp("ms", tz="UTC")),
            "op": [r[3] for r in rows],
            "quantity": [r[4] for r in rows],
            "unit": [r[5] for r in rows],
        }
    )


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("model, dataset", [("blackscholes", bs(vol=0.4)), ("hullwhite", hw(vol=0.02))])
def test_the_book_wide_check_refuses_exactly_what_each_contract_alone_would(seed, model, dataset):
    book = random_book(seed)
    contracts = Contracts.of(book_table(book), "contract")
    refusals = book_refusals(mirvon.events(contracts.table), contracts.offsets, dataset, model)
    expected = []
    for rows in book.values():
        try:
            check_grid(mirvon.events(rows), dataset, model)
            expected.append(None)
        except ValueError as error:
            expected.append(f"ValueError: {error}")
    assert refusals == expected
    assert any(refusals) and not all(refusals)


@pytest.mark.parametrize("workers", [1, 2])
def test_a_refused_contract_fails_alone_in_a_portfolio(workers):
    book = {
        "good": share(1.0),
        "disorder": [("P", T0 + YEAR, "+", 1.0, "S"), ("P", T0 + YEAR // 2, "+", 1.0, "S")],
        "past": [("P", T0 - 1, "+", 1.0, "S")],
        "long": share(30.0),  # 0.2 * sqrt(30) = 1.1 in ln S: MAX_X 1.5 covers 1.4
        "good too": share(0.5),
    }
    result = mirvon.price_portfolio(book_table(book), bs(), "blackscholes", workers=workers)
    table = result.prices.to_pydict()
    errors = dict(zip(table["contract"], table["error"]))
    prices = dict(zip(table["contract"], table["price"]))
    assert errors["disorder"].startswith("ValueError: row 1: earlier than the row before it")
    assert errors["past"].startswith("ValueError: row 0: before PRICING_TS")
    assert errors["long"].startswith("ValueError: the grid is too narrow: MAX_X 1.5 covers 1.37 standard deviations")
    for name in ("good", "good too"):
        assert errors[name] is None
        assert prices[name] == mirvon.price(book[name], bs(), "blackscholes").price


def test_a_contract_with_its_own_dataset_is_guarded_too():
    book = {1: share(), 2: share()}
    datasets = {1: bs(vol=0.2), 2: bs(vol=2.0)}
    result = mirvon.price_portfolio(book_table(book), datasets.__getitem__, "blackscholes", workers=1)
    errors = result.prices.column("error").to_pylist()
    assert errors[0] is None
    assert errors[1].startswith("ValueError: the grid is too narrow")
