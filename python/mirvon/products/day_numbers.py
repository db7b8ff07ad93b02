"""Calendar arithmetic on day numbers (days since 1970-01-01) over whole columns.

NumPy's conversions between datetime64 units go through the calendar one
element at a time; tables of the month of every day and of the first day of
every month turn year, month and day of month into lookups and a few
integer passes instead. Dates from 1800 to 2299 are covered.
"""

from __future__ import annotations

import numpy as np

from mirvon.arrays import Bools, Ints

FIRST_YEAR, LAST_YEAR = 1800, 2299
#: Day number of the 1st of each month, from January FIRST_YEAR to January LAST_YEAR + 1.
MONTH_START = (
    np.arange(np.datetime64(f"{FIRST_YEAR}-01"), np.datetime64(f"{LAST_YEAR + 1}-02"), dtype="datetime64[M]")
    .astype("datetime64[D]")
    .astype(np.int64)
)
#: Months since January FIRST_YEAR of every covered day, and each month's length:
#: small enough to stay in cache, so a lookup is one gather.
MONTH_OF_DAY = np.repeat(np.arange(len(MONTH_START) - 1, dtype=np.int16), np.diff(MONTH_START))
DAY_OF_MONTH = (np.arange(MONTH_START[-1] - MONTH_START[0]) - (MONTH_START[MONTH_OF_DAY] - MONTH_START[0]) + 1).astype(np.int8)
MONTH_LENGTH = np.diff(MONTH_START)
#: Day numbers of the first covered day and of the day after the last; a day's
#: place in the tables above is its day number less FIRST_DAY.
FIRST_DAY, _END_DAY = int(MONTH_START[0]), int(MONTH_START[-1])


def in_range(days: Ints) -> Bools:
    """Whether each day number lies within the years the table covers."""
    return (days >= FIRST_DAY) & (days < _END_DAY)


def month_of(days: Ints) -> Ints:
    """Months since January FIRST_YEAR of each day number (within the covered years)."""
    return MONTH_OF_DAY[days - FIRST_DAY].astype(np.int64)


def month_and_day(days: Ints) -> tuple[Ints, Ints]:
    """Months since January FIRST_YEAR and day of month (1-31) of each day number."""
    index = days - FIRST_DAY
    return MONTH_OF_DAY[index].astype(np.int64), DAY_OF_MONTH[index].astype(np.int64)


def ymd(days: Ints) -> tuple[Ints, Ints, Ints]:
    """Year, month (1-12) and day of month (1-31) of each day number."""
    month = month_of(days)
    return month // 12 + FIRST_YEAR, month % 12 + 1, days - MONTH_START[month] + 1


def on_day(month: Ints, day: Ints) -> Ints:
    """The day number of `day` in `month`, clipped to the month's length: day 31 is every month's last day."""
    return MONTH_START[month] - 1 + np.minimum(day, MONTH_LENGTH[month])


#: A month-day code, month x CODES_PER_MONTH + day of month, names a date
#: by its month and its day before clipping: codes order as their dates do,
#: whole months apart differ by multiples of CODES_PER_MONTH, and a table
#: over a span of codes turns a column of them into dates with one gather.
CODES_PER_MONTH = 32


def code_of(days: Ints) -> Ints:
    """The month-day code of each day number."""
    month, day = month_and_day(days)
    return month * CODES_PER_MONTH + day


def day_of_code(codes: Ints) -> Ints:
    """The day number each month-day code names."""
    return on_day(codes // CODES_PER_MONTH, codes % CODES_PER_MONTH)


def month_end(days: Ints) -> Ints:
    """The last day of the month of each day number."""
    return MONTH_START[month_of(days) + 1] - 1
