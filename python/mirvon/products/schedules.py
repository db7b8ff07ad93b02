"""Coupon schedules of many trades at once.

Dates are generated backward from maturity (a short stub at the front) or
forward from the start (a short stub at the end) in whole months, then moved
onto business days by each trade's calendar and convention. The end-of-month
rule works as in the market's usual schedule generator: when it is asked for
and the date the generation starts from ends its month, every date between
the two ends is a month's last day before it is moved to a business day. All trades' dates live in flat arrays, each trade's dates contiguous and
ascending, so that no Python loop runs per trade.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from mirvon.arrays import Dates, Ints
from mirvon.products import day_numbers
from mirvon.products.calendars import TradeCalendars, month_end


def shift_months(days: np.ndarray, months: np.ndarray, to_month_end: np.ndarray) -> np.ndarray:
    """Each date moved by a whole number of months, clipped to the target month's length.

    Where `to_month_end` holds, the result is the target month's last day.
    """
    month = day_numbers.month_of(days.view(np.int64))
    day = days.view(np.int64) - day_numbers.MONTH_START[month] + 1
    return day_numbers.on_day(month + months, day, to_month_end).view("datetime64[D]")


@dataclasses.dataclass(frozen=True)
class Schedule:
    """The dates of many trades: `trade[i]` owns `dates[i]`, each trade's dates ascending and contiguous."""

    trade: Ints
    dates: Dates
    #: Where each trade's dates begin in the flat arrays, and how many it has.
    offsets: Ints
    counts: Ints

    def periods(self) -> tuple[Ints, Dates, Dates]:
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
    trades = np.arange(len(start))
    seed = end if backward else start
    seed_month = day_numbers.month_of(seed.view(np.int64))
    seed_day = seed.view(np.int64) - day_numbers.MONTH_START[seed_month] + 1
    roll_to_month_end = end_of_month & (seed == month_end(seed))
    direction = -1 if backward else 1
    # Whole periods that fit between the two ends, one fewer where day-of-month clipping overshoots.
    whole = np.abs(seed_month - day_numbers.month_of((start if backward else end).view(np.int64))) // months
    last_regular = day_numbers.on_day(seed_month + direction * whole * months, seed_day, roll_to_month_end)
    other_end = start if backward else end
    overshoot = (last_regular < start.view(np.int64)) if backward else (last_regular > end.view(np.int64))
    whole = whole - overshoot
    last_regular = day_numbers.on_day(seed_month + direction * whole * months, seed_day, roll_to_month_end)
    last_regular = last_regular.view("datetime64[D]")
    stub = calendars.adjust(last_regular, trades) != calendars.adjust(other_end, trades)

    counts = whole + 1 + stub
    offsets = np.cumsum(counts) - counts
    ends = offsets + counts - 1
    trade = np.repeat(trades, counts)
    position = np.arange(len(trade)) - np.repeat(offsets, counts)
    # Month of each trade's first date (a stub's regular neighbour for a front stub).
    first_month = seed_month - whole * months - stub * months if backward else seed_month
    month = np.repeat(first_month, counts) + position * np.repeat(months, counts)
    dates = day_numbers.on_day(month, np.repeat(seed_day, counts), np.repeat(roll_to_month_end, counts))
    dates = dates.view("datetime64[D]")
    stub_rows = (offsets if backward else ends)[stub]
    dates[stub_rows] = other_end[stub]

    # The end-of-month rule once more, on business days: when the seed is at
    # its month's end (no business day of its month follows it), every date
    # between the two ends is its month's last day, moved by the convention.
    month_end_rule = end_of_month & calendars.ends_month(seed, trades)
    if month_end_rule.any():
        interior = np.repeat(month_end_rule, counts)
        interior[offsets] = False
        interior[ends] = False
        dates = np.where(interior, month_end(dates), dates)
    adjusted = calendars.adjust(dates, trade)
    return Schedule(trade=trade, dates=adjusted, offsets=offsets, counts=counts)
