"""Fixed-rate coupon legs of many trades: schedule, accrual fractions and amounts."""

from __future__ import annotations

import dataclasses
import functools
from typing import Any, Mapping, Optional

import numpy as np

from mirvon.arrays import Dates, Floats, Ints
from mirvon.products import schedules
from mirvon.products.calendars import TradeCalendars
from mirvon.products.day_counts import DAY_COUNTS, year_fraction
from mirvon.products.terms import Terms


def year_fractions(start: np.ndarray, end: np.ndarray, day_count: np.ndarray, trade: np.ndarray) -> np.ndarray:
    """Year fraction of each period of trade `trade[i]` under that trade's day count (codes into `DAY_COUNTS`)."""
    names = list(DAY_COUNTS)
    codes = np.unique(day_count)
    if len(codes) == 1:
        return year_fraction(start, end, names[codes[0]])
    out = np.empty(len(start))
    for code in codes:
        rows = day_count[trade] == code
        out[rows] = year_fraction(start[rows], end[rows], names[code])
    return out


@dataclasses.dataclass(frozen=True)
class CouponLeg:
    """Every coupon period of every trade, with its accrual fraction.

    A period runs from a schedule date to the trade's next one, so
    `accrual[i]` is the fraction of the period that starts at schedule row
    i, and 0 on each trade's last date, where none starts. The periods alone,
    one row each, are `trade`, `start`, `end` and `fraction`.
    """

    schedule: schedules.Schedule
    accrual: Floats

    @property
    def maturity(self) -> Dates:
        """Each trade's last (adjusted) schedule date."""
        return self.schedule.dates[self.schedule.last_rows]

    @functools.cached_property
    def _period_rows(self) -> Ints:
        return self.schedule.period_rows()

    @functools.cached_property
    def trade(self) -> Ints:
        return self.schedule.trade[self._period_rows]

    @functools.cached_property
    def start(self) -> Dates:
        return self.schedule.dates[self._period_rows]

    @functools.cached_property
    def end(self) -> Dates:
        return self.schedule.dates[self._period_rows + 1]

    @functools.cached_property
    def fraction(self) -> Floats:
        return self.accrual[self._period_rows]


def coupon_leg(
    start: np.ndarray,
    end: np.ndarray,
    months: np.ndarray,
    day_count: np.ndarray,
    calendars: TradeCalendars,
    end_of_month: np.ndarray,
    generation: str,
) -> CouponLeg:
    schedule = schedules.generate(start, end, months, end_of_month, calendars, backward=generation == "backward")
    # Every pair of consecutive dates at once; the pairs that span two trades are set to 0 after.
    dates = schedule.dates
    accrual = np.zeros(len(dates))
    accrual[:-1] = year_fractions(dates[:-1], dates[1:], day_count, schedule.trade[:-1])
    accrual[schedule.last_rows] = 0.0
    return CouponLeg(schedule, accrual)


def read_coupon_terms(
    terms: Terms, start: str, end: str, calendars: Optional[Mapping[str, Any]], generation: str
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, TradeCalendars, np.ndarray]:
    """The columns every coupon-paying trade has: (start, end, months per period, day count, calendars, end of month)."""
    if generation not in ("backward", "forward"):
        raise ValueError(f"generation must be 'backward' or 'forward', not {generation!r}")
    first = terms.dates(start)
    last = terms.dates(end)
    terms.flag(~np.isnat(first) & ~np.isnat(last) & (last <= first), end, f"is not after '{start}'")
    months = terms.frequency_months()
    day_count = terms.day_count()
    trade_calendars = terms.calendars(calendars, first, last)
    return first, last, months, day_count, trade_calendars, terms.end_of_month()
