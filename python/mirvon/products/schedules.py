"""Coupon schedules of many trades at once.

Dates are generated backward from maturity (a short stub at the front) or
forward from the start (a short stub at the end) in whole months, then moved
onto business days by each trade's calendar and convention. The end-of-month
rule works as in the market's usual schedule generator: when it is asked for
and the date the generation starts from ends its month, every date between
the two ends is a month's last day before it is moved to a business day.
All trades' dates live in flat arrays, each trade's dates contiguous and
ascending, so that no Python loop runs per trade. They are month-day codes
until one table per calendar and convention turns them into adjusted dates.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from mirvon.arrays import Bools, Dates, Ints
from mirvon.products import day_numbers
from mirvon.products.calendars import TradeCalendars, month_end


def shift_months(days: np.ndarray, months: np.ndarray, to_month_end: np.ndarray) -> np.ndarray:
    """Each date moved by a whole number of months, clipped to the target month's length.

    Where `to_month_end` holds, the result is the target month's last day.
    """
    month, day = day_numbers.month_and_day(days.view(np.int64))
    return day_numbers.on_day(month + months, np.where(to_month_end, 31, day)).view("datetime64[D]")


@dataclasses.dataclass(frozen=True)
class Schedule:
    """The dates of many trades: `trade[i]` owns `dates[i]`, each trade's dates ascending and contiguous."""

    trade: Ints
    dates: Dates
    #: Where each trade's dates begin in the flat arrays, and how many it has.
    offsets: Ints
    counts: Ints

    @property
    def last_rows(self) -> Ints:
        """Each trade's last row."""
        # Annotated: NumPy's stubs widen a sum of int64 arrays, and a gather by it would be untyped.
        last: Ints = self.offsets + self.counts - 1
        return last

    def period_rows(self) -> Ints:
        """The rows where a period starts: every row but each trade's last."""
        starts = np.ones(len(self.dates), dtype=bool)
        starts[self.last_rows] = False
        return np.flatnonzero(starts)

    def periods(self) -> tuple[Ints, Dates, Dates]:
        """(trade, start, end) of every period between consecutive dates of a trade."""
        rows = self.period_rows()
        return self.trade[rows], self.dates[rows], self.dates[rows + 1]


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
    first_code, step, counts, first_row, last_row = _codes(start, end, months, end_of_month, calendars, backward)
    # Dates moved to their months' ends only move later: the date before the
    # far end may reach it (forward, from a seed at its month's end) and then
    # gives way to it, as in the market's usual generator, so that no period
    # runs backward or has no length.
    next_to_last = np.where(counts >= 3, first_code + (counts - 2) * step, last_row)
    table, shift = calendars.adjusted_by_code(first_row, np.maximum(last_row, next_to_last))
    counts = counts - ((counts >= 3) & (table[next_to_last + shift] >= table[last_row + shift]))

    # Each trade's codes step by its period from its first; one running sum
    # over the steps, restarted at each trade's first row, gives them all.
    offsets = np.cumsum(counts) - counts
    ends = offsets + counts - 1
    first_index = first_code + shift
    index = np.repeat(step, counts)
    index[offsets[1:]] = first_index[1:] - (first_index + (counts - 1) * step)[:-1]
    index[offsets[:1]] = first_index[:1]
    np.cumsum(index, out=index)
    index[ends] = last_row + shift
    index[offsets] = first_row + shift
    return Schedule(trade=np.repeat(trades, counts), dates=table[index].view("datetime64[D]"), offsets=offsets, counts=counts)


def _codes(
    start: Dates, end: Dates, months: Ints, end_of_month: Bools, calendars: TradeCalendars, backward: bool
) -> tuple[Ints, Ints, Ints, Ints, Ints]:
    """Each trade's dates as month-day codes: (code of its first regular date, step, count of dates, code of its first date, of its last).

    Regular dates are the first one's code plus whole steps; the first and
    last dates, the two ends, are given apart. They are the seed itself and
    the other end, which is the stub's own date or the regular one there.
    """
    trades = np.arange(len(start))
    seed, other_end = (end, start) if backward else (start, end)
    seed_month, seed_day = day_numbers.month_and_day(seed.view(np.int64))
    # A seed at its month's end keeps the regular dates at their months' ends.
    regular_day = np.where(end_of_month & (seed == month_end(seed)), 31, seed_day)
    direction = -1 if backward else 1
    # Whole periods that fit between the two ends, one fewer where day-of-month clipping overshoots.
    whole = np.abs(seed_month - day_numbers.month_of(other_end.view(np.int64))) // months
    last_regular = day_numbers.on_day(seed_month + direction * whole * months, regular_day)
    overshoot = (last_regular < other_end.view(np.int64)) if backward else (last_regular > other_end.view(np.int64))
    whole = whole - overshoot
    last_month = seed_month + direction * whole * months
    last_regular = day_numbers.on_day(last_month, regular_day).view("datetime64[D]")
    stub = calendars.adjust(last_regular, trades) != calendars.adjust(other_end, trades)
    # The end-of-month rule holds once more on business days: when no
    # business day of its month follows the seed, every date between the two
    # ends is its month's last day.
    per_month = day_numbers.CODES_PER_MONTH
    interior_day = np.where(end_of_month & calendars.ends_month(seed, trades), 31, regular_day)
    first_month = last_month - stub * months if backward else seed_month
    seed_code = day_numbers.code_of(seed.view(np.int64))
    other_code = np.where(stub, day_numbers.code_of(other_end.view(np.int64)), last_month * per_month + regular_day)
    first_row, last_row = (other_code, seed_code) if backward else (seed_code, other_code)
    return first_month * per_month + interior_day, months * per_month, whole + 1 + stub, first_row, last_row
