"""Coupon schedules of many trades at once.

Dates are generated backward from maturity (a short stub at the front) or
forward from the start (a short stub at the end) in whole months, then moved
onto business days by each trade's calendar and convention. The end-of-month
rule works as in the market's usual schedule generator: when it is asked for
and the date the generation starts from is a month end, every date is a month
end. All trades' dates live in flat arrays, each trade's dates contiguous and
ascending, so that no Python loop runs per trade.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from mirvon.products.calendars import TradeCalendars, month_end


def shift_months(days: np.ndarray, months: np.ndarray, to_month_end: np.ndarray) -> np.ndarray:
    """Each date moved by a whole number of months, clipped to the target month's length.

    Where `to_month_end` holds, the result is the target month's last day.
    """
    month = days.astype("datetime64[M]")
    day_of_month = days - month.astype("datetime64[D]")
    target = month + months.astype("timedelta64[M]")
    last = (target + 1).astype("datetime64[D]") - 1
    return np.where(to_month_end, last, np.minimum(target.astype("datetime64[D]") + day_of_month, last))


def _month_index(days: np.ndarray) -> np.ndarray:
    return days.astype("datetime64[M]").astype(np.int64)


@dataclasses.dataclass(frozen=True)
class Schedule:
    """The dates of many trades: `trade[i]` owns `dates[i]`, each trade's dates ascending and contiguous."""

    trade: np.ndarray
    dates: np.ndarray
    #: Where each trade's dates begin in the flat arrays, and how many it has.
    offsets: np.ndarray
    counts: np.ndarray

    def periods(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(trade, start, end) of every period between consecutive dates of a trade."""
        last = self.offsets + self.counts - 1
        is_start = np.ones(len(self.dates), dtype=bool)
        is_start[last[self.counts > 0]] = False
        starts = np.flatnonzero(is_start)
        return self.trade[starts], self.dates[starts], self.dates[starts + 1]


def generate(
    start: np.ndarray,
    end: np.ndarray,
    months: np.ndarray,
    end_of_month: np.ndarray,
    calendars: TradeCalendars,
    backward: bool = True,
) -> Schedule:
    """The adjusted schedule of every trade from `start[i]` to `end[i]` every `months[i]` months.

    `start` and `end` are datetime64[D] with end > start; `months` is at least 1.
    """
    n = len(start)
    trades = np.arange(n)
    seed = end if backward else start
    roll_to_month_end = end_of_month & (seed == month_end(seed))
    direction = -1 if backward else 1
    # Whole periods that fit between the two ends, one fewer where day-of-month clipping overshoots.
    whole = (_month_index(end) - _month_index(start)) // months
    last_regular = shift_months(seed, direction * whole * months, roll_to_month_end)
    overshoot = last_regular < start if backward else last_regular > end
    whole = whole - overshoot
    last_regular = shift_months(seed, direction * whole * months, roll_to_month_end)
    other_end = start if backward else end
    stub = calendars.adjust(last_regular, trades) != calendars.adjust(other_end, trades)

    counts = whole + 1 + stub
    offsets = np.cumsum(counts) - counts
    trade = np.repeat(trades, counts)
    position = np.arange(len(trade)) - offsets[trade]
    first = position == 0
    last = position == counts[trade] - 1
    if backward:
        periods_from_seed = whole[trade] - position + stub[trade]
        dates = shift_months(end[trade], -periods_from_seed * months[trade], roll_to_month_end[trade])
        dates = np.where(first & stub[trade], start[trade], dates)
    else:
        dates = shift_months(start[trade], position * months[trade], roll_to_month_end[trade])
        dates = np.where(last & stub[trade], end[trade], dates)

    # The end-of-month rule once more, on business days: when the seed is at
    # its month's end (no business day of its month follows it), every date
    # between the two ends is its month's last day, moved by the convention.
    month_end_rule = end_of_month & calendars.ends_month(seed, trades)
    interior = month_end_rule[trade] & ~first & ~last
    adjusted = calendars.adjust(np.where(interior, month_end(dates), dates), trade)
    return Schedule(trade=trade, dates=adjusted, offsets=offsets, counts=counts)
