"""Fixed-rate coupon legs of many trades: schedule, accrual fractions and amounts."""

from __future__ import annotations

import dataclasses
from typing import Any, Mapping, Optional

import numpy as np

from mirvon.arrays import Dates, Ints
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
    """Every coupon period of every trade, with its accrual fraction."""

    schedule: schedules.Schedule
    trade: np.ndarray
    start: np.ndarray
    end: np.ndarray
    fraction: np.ndarray

    @property
    def maturity(self) -> Dates:
        """Each trade's last (adjusted) schedule date."""
        # Annotated: NumPy's stubs widen a sum of int64 arrays, and a gather by it would be untyped.
        last: Ints = self.schedule.offsets + self.schedule.counts - 1
        return self.schedule.dates[last]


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
    trade, period_start, period_end = schedule.periods()
    fraction = year_fractions(period_start, period_end, day_count, trade)
    return CouponLeg(schedule, trade, period_start, period_end, fraction)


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
