"""Calendar arithmetic on day numbers (days since 1970-01-01) over whole columns.

NumPy's conversions between datetime64 units go through the calendar one
element at a time; tables of the month of every day and of the first day of
every month turn year, month and day of month into lookups and a few
integer passes instead. Dates from 1800 to 2299 are covered.
"""

from __future__ import annotations

import numpy as np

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


def in_range(days: np.ndarray) -> np.ndarray:
    """Whether each day number lies within the years the table covers."""
    return (days >= MONTH_START[0]) & (days < MONTH_START[-1])


def month_of(days: np.ndarray) -> np.ndarray:
    """Months since January FIRST_YEAR of each day number (within the covered years)."""
    return MONTH_OF_DAY[days - MONTH_START[0]].astype(np.int64)


def month_and_day(days: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Months since January FIRST_YEAR and day of month (1-31) of each day number."""
    index = days - MONTH_START[0]
    return MONTH_OF_DAY[index].astype(np.int64), DAY_OF_MONTH[index].astype(np.int64)


def ymd(days: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Year, month (1-12) and day of month (1-31) of each day number."""
    month = month_of(days)
    return month // 12 + FIRST_YEAR, month % 12 + 1, days - MONTH_START[month] + 1


def on_day(month: np.ndarray, day: np.ndarray, to_month_end: np.ndarray) -> np.ndarray:
    """The day number of `day` in `month`, clipped to the month's length; its last day where `to_month_end`."""
    first = MONTH_START[month]
    length = MONTH_LENGTH[month]
    if to_month_end.any():
        return first - 1 + np.where(to_month_end, length, np.minimum(day, length))
    return first - 1 + np.minimum(day, length)


def month_end(days: np.ndarray) -> np.ndarray:
    """The last day of the month of each day number."""
    return MONTH_START[month_of(days) + 1] - 1
