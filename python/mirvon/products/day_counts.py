"""Day-count conventions: the year fraction between two dates, over whole columns.

Dates are NumPy datetime64[D] arrays; the fraction of each pair (start, end)
is computed element by element without a Python loop.
"""

from __future__ import annotations

from typing import Callable

import numpy as np

from mirvon.arrays import Dates, Floats, Ints
from mirvon.products.day_numbers import DAY_OF_MONTH, FIRST_DAY, FIRST_YEAR, MONTH_OF_DAY, MONTH_START, ymd


def _ymd(days: Dates) -> tuple[Ints, Ints, Ints]:
    return ymd(days.view(np.int64))


def _actual(start: Dates, end: Dates) -> Floats:
    return (end.view(np.int64) - start.view(np.int64)).astype(np.float64)


def act_365f(start: Dates, end: Dates) -> Floats:
    return _actual(start, end) / 365.0


def act_360(start: Dates, end: Dates) -> Floats:
    return _actual(start, end) / 360.0


#: 30 x month + day of month, a 31st counted as the 30th, of every covered day:
#: a 30/360 period is the difference of its ends' numbers, give or take a day.
_THIRTY_DAY = 30 * MONTH_OF_DAY.astype(np.int32) + np.minimum(DAY_OF_MONTH, 30)


def thirty_360(start: Dates, end: Dates) -> Floats:
    """30/360 bond basis: a 31st counts as the 30th, at the end only when the start is a 30th or 31st."""
    first = start.view(np.int64) - FIRST_DAY
    last = end.view(np.int64) - FIRST_DAY
    end_on_31st = (DAY_OF_MONTH[last] == 31) & (DAY_OF_MONTH[first] < 30)
    # Annotated: the tables' gathers are untyped to NumPy's stubs.
    fraction: Floats = (_THIRTY_DAY[last] - _THIRTY_DAY[first] + end_on_31st) / 360.0
    return fraction


def _days_in_year(years: Ints) -> Floats:
    leap = (years % 4 == 0) & ((years % 100 != 0) | (years % 400 == 0))
    return np.where(leap, 366.0, 365.0)


def _new_year(years: Ints) -> Ints:
    """Day number of January 1st of each year."""
    return MONTH_START[(years - FIRST_YEAR) * 12]


def act_act_isda(start: Dates, end: Dates) -> Floats:
    """ACT/ACT (ISDA): the days in each calendar year over that year's length."""
    y1, _, _ = _ymd(start)
    y2, _, _ = _ymd(end)
    first, last = start.view(np.int64), end.view(np.int64)
    same_year = (last - first) / _days_in_year(y1)
    head = (_new_year(y1 + 1) - first) / _days_in_year(y1)
    tail = (last - _new_year(y2)) / _days_in_year(y2)
    return np.where(y1 == y2, same_year, head + (y2 - y1 - 1) + tail)


#: Year-fraction functions by the names that trades use.
DAY_COUNTS: dict[str, Callable[[Dates, Dates], Floats]] = {
    "ACT/365F": act_365f,
    "ACT/360": act_360,
    "30/360": thirty_360,
    "ACT/ACT": act_act_isda,
}


def year_fraction(start: Dates, end: Dates, day_count: str) -> Floats:
    """The year fraction of each (start, end) pair under the named day count."""
    return DAY_COUNTS[day_count](start, end)
