"""Calendar arithmetic on day numbers and day counts, against NumPy's calendar and QuantLib."""

import numpy as np
import pytest

from mirvon.products import day_numbers
from mirvon.products.day_counts import DAY_COUNTS, year_fraction
from mirvon.products.schedules import shift_months


def test_every_covered_day_has_numpys_year_month_and_day():
    days = np.arange(day_numbers.MONTH_START[0], day_numbers.MONTH_START[-1])
    as_dates = days.astype("datetime64[D]")
    months = as_dates.astype("datetime64[M]")
    year, month, day = day_numbers.ymd(days)
    assert np.array_equal(year, as_dates.astype("datetime64[Y]").astype(np.int64) + 1970)
    assert np.array_equal(month, (months - as_dates.astype("datetime64[Y]").astype("datetime64[M]")).astype(np.int64) + 1)
    assert np.array_equal(day, (as_dates - months.astype("datetime64[D]")).astype(np.int64) + 1)
    assert np.array_equal(day_numbers.month_end(days), ((months + 1).astype("datetime64[D]") - 1).astype(np.int64))


@pytest.mark.parametrize(
    "start, months, month_end, expected",
    [("2024-01-31", 1, False, "2024-02-29"), ("2023-01-31", 1, False, "2023-02-28"), ("2024-02-29", 12, False, "2025-02-28"),
     ("2024-02-29", -1, True, "2024-01-31"), ("2024-03-15", -27, False, "2021-12-15"), ("2024-04-30", 2, True, "2024-06-30")],
)
def test_shift_months_clips_to_the_month_and_keeps_month_ends(start, months, month_end, expected):
    shifted = shift_months(np.array([start], "datetime64[D]"), np.array([months]), np.array([month_end]))
    assert str(shifted[0]) == expected


@pytest.mark.parametrize("name", list(DAY_COUNTS))
def test_year_fractions_equal_quantlib(name):
    from products_oracle import DAY_COUNTS as QL_DAY_COUNTS, date  # skips without QuantLib

    rng = np.random.default_rng(3)
    start = np.datetime64("1990-01-01") + rng.integers(0, 365 * 40, 3000)
    # Month ends and the 30th/31st are where 30/360 rules differ.
    start = np.where(rng.random(3000) < 0.3, (start.astype("M8[M]") + 1).astype("M8[D]") - 1, start)
    end = start + rng.integers(0, 365 * 5, 3000)
    end = np.where(rng.random(3000) < 0.3, (end.astype("M8[M]") + 1).astype("M8[D]") - 1 - rng.integers(0, 2, 3000), end)
    end = np.maximum(end, start)
    ours = year_fraction(start, end, name)
    expected = [QL_DAY_COUNTS[name].yearFraction(date(a), date(b)) for a, b in zip(start, end)]
    np.testing.assert_allclose(ours, expected, rtol=1e-15, atol=1e-15)
