"""Day-count conventions: the year fraction between two dates, over whole columns.

Dates are NumPy datetime64[D] arrays; the fraction of each pair (start, end)
is computed element by element without a Python loop.
"""

from __future__ import annotations

from typing import Callable

import numpy as np


def _ymd(days: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Year, month (1-12) and day of month (1-31) of each date."""
    months = days.astype("datetime64[M]")
    years = days.astype("datetime64[Y]")
    day = (days - months.astype("datetime64[D]")).astype(np.int64) + 1
    month = (months - years.astype("datetime64[M]")).astype(np.int64) + 1
    return years.astype(np.int64) + 1970, month, day


def _actual(start: np.ndarray, end: np.ndarray) -> np.ndarray:
    return (end - start).astype(np.int64).astype(np.float64)


def act_365f(start: np.ndarray, end: np.ndarray) -> np.ndarray:
    return _actual(start, end) / 365.0


def act_360(start: np.ndarray, end: np.ndarray) -> np.ndarray:
    return _actual(start, end) / 360.0


def thirty_360(start: np.ndarray, end: np.ndarray) -> np.ndarray:
    """30/360 bond basis: a 31st counts as the 30th, at the end only when the start is a 30th or 31st."""
    y1, m1, d1 = _ymd(start)
    y2, m2, d2 = _ymd(end)
    d1 = np.minimum(d1, 30)
    d2 = np.where((d2 == 31) & (d1 == 30), 30, d2)
    return (360 * (y2 - y1) + 30 * (m2 - m1) + (d2 - d1)) / 360.0


def _days_in_year(years: np.ndarray) -> np.ndarray:
    leap = (years % 4 == 0) & ((years % 100 != 0) | (years % 400 == 0))
    return np.where(leap, 366.0, 365.0)


def act_act_isda(start: np.ndarray, end: np.ndarray) -> np.ndarray:
    """ACT/ACT (ISDA): the days in each calendar year over that year's length."""
    y1 = start.astype("datetime64[Y]")
    y2 = end.astype("datetime64[Y]")
    first = (end - start).astype(np.int64) / _days_in_year(y1.astype(np.int64) + 1970)
    head = ((y1 + 1).astype("datetime64[D]") - start).astype(np.int64) / _days_in_year(y1.astype(np.int64) + 1970)
    tail = (end - y2.astype("datetime64[D]")).astype(np.int64) / _days_in_year(y2.astype(np.int64) + 1970)
    whole = (y2 - y1).astype(np.int64) - 1
    return np.where(y1 == y2, first, head + whole + tail)


#: Year-fraction functions by the names that trades use.
DAY_COUNTS: dict[str, Callable[[np.ndarray, np.ndarray], np.ndarray]] = {
    "ACT/365F": act_365f,
    "ACT/360": act_360,
    "30/360": thirty_360,
    "ACT/ACT": act_act_isda,
}


def year_fraction(start: np.ndarray, end: np.ndarray, day_count: str) -> np.ndarray:
    """The year fraction of each (start, end) pair under the named day count."""
    return DAY_COUNTS[day_count](start, end)
