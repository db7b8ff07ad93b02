"""Fixed-rate bonds from terms: dates and amounts against QuantLib, bad terms, seasoned bonds."""

import datetime as dt

import numpy as np
import pyarrow as pa
import pytest

from mirvon.products import fixed_rate_bonds
from products_oracle import CONVENTIONS, DAY_COUNTS, calendar, day, ql, schedule

MS_PER_DAY = 86_400_000


def random_terms(seed, size, month_end):
    """Bonds of every frequency, day count, convention and two calendars, some maturing at a month's (business) end.

    With month_end "near", issue and maturity both lie within days of their
    months' ends, mostly under the end-of-month rule: a date moved to its
    month's end can then reach the maturity. Returns the terms and each
    calendar's holidays.
    """
    rng = np.random.default_rng(seed)
    issue = np.datetime64("2000-01-01") + rng.integers(0, 365 * 30, size)
    maturity = issue + rng.integers(20, 365 * 30, size)
    last_day = (maturity.astype("M8[M]") + 1).astype("M8[D]") - 1
    month_ends = {"calendar": last_day, "business": np.busday_offset(last_day, 0, roll="backward"), "near": last_day}[month_end]
    maturity = np.where(rng.random(size) < 0.3, month_ends, maturity)
    terms = {
        "contract": [f"b{i}" for i in range(size)],
        "issue": issue,
        "maturity": maturity,
        "coupon": rng.uniform(0.0, 0.1, size),
        "frequency": rng.choice([1, 2, 4, 12], size),
        "notional": rng.uniform(50.0, 1000.0, size),
        "day_count": rng.choice(list(DAY_COUNTS), size),
        "convention": rng.choice(["following", "modified_following", "preceding", "modified_preceding", "unadjusted"], size),
        "end_of_month": rng.random(size) < 0.4,
    }
    holidays = np.unique(np.datetime64("1999-01-01") + rng.integers(0, 365 * 66, 800))
    terms["calendar"] = rng.choice(["X", "Y"], size)
    if month_end == "near":
        near = np.random.default_rng(seed + 100)

        def near_month_end(days):
            return (days.astype("M8[M]") + 1).astype("M8[D]") - 1 - near.integers(0, 4, size)

        terms["issue"] = near_month_end(issue)
        terms["maturity"] = np.maximum(near_month_end(maturity), terms["issue"] + 1)
        terms["end_of_month"] = near.random(size) < 0.7
    return terms, {"X": holidays, "Y": holidays[::3]}


def by_contract(book):
    contract = np.asarray(book.column("contract").to_pylist())
    days = book.column("time").cast(pa.int64()).to_numpy() // MS_PER_DAY
    quantity = book.column("quantity").to_numpy()
    return {c: (days[contract == c], quantity[contract == c]) for c in np.unique(contract)}


@pytest.mark.parametrize(
    "seed, month_end, generation",
    [(1, "calendar", "backward"), (2, "business", "backward"), (3, "calendar", "forward"), (4, "business", "forward"),
     (5, "near", "backward"), (6, "near", "forward")],
)
def test_cashflows_equal_quantlib_fixed_rate_bonds(seed, month_end, generation):
    terms, holidays = random_terms(seed, 300, month_end)
    book = fixed_rate_bonds(pa.table(terms), calendars=holidays, generation=generation)
    assert book.column_names == ["contract", "track", "time", "op", "quantity", "unit"]
    assert set(book.column("op").to_pylist()) == {"+"} and set(book.column("unit").to_pylist()) == {"USD"}
    flows = by_contract(book)
    calendars = {name: calendar(days, name) for name, days in holidays.items()}
    for i, contract in enumerate(terms["contract"]):
        months = 12 // terms["frequency"][i]
        sched = schedule(terms["issue"][i], terms["maturity"][i], months, calendars[terms["calendar"][i]], terms["convention"][i],
                         terms["end_of_month"][i], backward=generation == "backward")
        bond = ql.FixedRateBond(0, terms["notional"][i], sched, [terms["coupon"][i]],
                                DAY_COUNTS[terms["day_count"][i]], CONVENTIONS[terms["convention"][i]], 100.0)
        expected = [(day(c.date()), c.amount()) for c in bond.cashflows()]
        days, amounts = flows[contract]
        assert days.tolist() == [d for d, _ in expected], contract
        np.testing.assert_allclose(amounts, [a for _, a in expected], rtol=1e-12, atol=1e-12, err_msg=contract)


def test_seasoned_bond_keeps_only_the_events_after_the_valuation_time():
    terms = {"contract": ["A"], "issue": [dt.date(2020, 1, 15)], "maturity": [dt.date(2025, 1, 15)],
             "coupon": [0.04], "frequency": [2]}
    whole = fixed_rate_bonds(terms)
    valuation = dt.datetime(2023, 1, 16, tzinfo=dt.timezone.utc)
    seasoned = fixed_rate_bonds(terms, after=valuation)
    times = whole.column("time").cast(pa.int64()).to_numpy()
    cut = int(valuation.timestamp() * 1000)
    assert seasoned.column("time").cast(pa.int64()).to_pylist() == times[times > cut].tolist()
    # An event exactly at `after` is left out: it is paid, not owned.
    at_coupon = fixed_rate_bonds(terms, after=dt.date(2023, 1, 16))
    assert at_coupon.num_rows == seasoned.num_rows


def test_contract_column_keeps_its_type_and_rows_of_a_contract_stay_together():
    terms = pa.table({"contract": pa.array([7, 3], pa.int64()), "issue": [dt.date(2024, 1, 1)] * 2,
                      "maturity": [dt.date(2026, 1, 1), dt.date(2025, 1, 1)], "coupon": [0.05, 0.03],
                      "frequency": [1, 1], "currency": ["EUR", None]})
    book = fixed_rate_bonds(terms)
    assert book.schema.field("contract").type == pa.int64()
    assert book.column("contract").to_pylist() == [7, 7, 7, 3, 3]
    assert book.column("unit").to_pylist() == ["EUR"] * 3 + ["USD"] * 2
    assert book.column("quantity").to_pylist() == pytest.approx([5.0, 5.0, 100.0, 3.0, 100.0])


def test_bad_terms_are_listed_together_by_contract_and_column():
    terms = {
        "contract": ["ok", "backwards", "odd", "names", "hole"],
        "issue": [dt.date(2024, 1, 1), dt.date(2024, 1, 1), dt.date(2024, 1, 1), dt.date(2024, 1, 1), None],
        "maturity": [dt.date(2026, 1, 1), dt.date(2023, 1, 1), dt.date(2026, 1, 1), dt.date(2026, 1, 1), dt.date(2026, 1, 1)],
        "coupon": [0.05, 0.05, 0.05, 0.05, 0.05],
        "frequency": [2, 2, 5, 2, 2],
        "day_count": ["30/360", "ACT/360", "ACT/365F", "BUS/252", "ACT/ACT"],
        "convention": ["following", "following", "following", "nearest", "following"],
        "calendar": [None, None, None, "NOWHERE", None],
    }
    with pytest.raises(ValueError) as caught:
        fixed_rate_bonds(terms, calendars={})
    lines = str(caught.value).splitlines()
    assert lines[0] == "the terms have values the builder cannot take:"
    text = "\n".join(lines[1:])
    assert "'ok'" not in text
    assert "contract 'backwards' (row 1): 'maturity' is not after 'issue'" in text
    assert "contract 'odd' (row 2): 'frequency' must divide 12" in text
    assert "contract 'names' (row 3): 'day_count' is 'BUS/252'" in text
    assert "contract 'names' (row 3): 'convention' is 'nearest'" in text
    assert "contract 'names' (row 3): 'calendar'" in text
    assert "contract 'hole' (row 4): 'issue' is null" in text


def test_a_contract_id_used_twice_is_refused():
    # Two trades under one id would be priced as one contract.
    terms = {"contract": ["A", "B", "A"], "issue": [dt.date(2024, 1, 1)] * 3, "maturity": [dt.date(2026, 1, 1)] * 3,
             "coupon": [0.05] * 3, "frequency": [1] * 3}
    with pytest.raises(ValueError) as caught:
        fixed_rate_bonds(terms)
    assert str(caught.value).splitlines()[1:] == [
        "  contract 'A' (row 0): 'contract' names another trade too",
        "  contract 'A' (row 2): 'contract' names another trade too",
    ]


def test_missing_columns_are_named():
    with pytest.raises(ValueError) as caught:
        fixed_rate_bonds({"contract": ["A"], "issue": [dt.date(2024, 1, 1)], "maturity": [dt.date(2025, 1, 1)]})
    assert {"  'coupon': missing column", "  'frequency': missing column"} <= set(str(caught.value).splitlines())


def test_named_calendar_comes_from_the_holidays_package():
    pytest.importorskip("holidays")
    # 2024-07-04 is a Thursday and a US holiday: a coupon due then is paid on the 5th.
    terms = {"contract": ["A"], "issue": [dt.date(2023, 7, 4)], "maturity": [dt.date(2025, 7, 4)],
             "coupon": [0.05], "frequency": [1], "convention": ["following"], "calendar": ["US"]}
    days = fixed_rate_bonds(terms).column("time").to_pylist()
    assert days[0].date() == dt.date(2024, 7, 5)
