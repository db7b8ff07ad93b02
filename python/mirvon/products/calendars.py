"""Business-day calendars and the conventions that move a date onto a business day.

A calendar is NumPy's `np.busdaycalendar`: a weekend mask plus a holiday list.
Trades name their calendar; `resolve` turns each distinct name into one, from
the caller's own holiday lists first and, for any other name, from the
optional `holidays` package (a country such as "US" or a market such as
"NYSE"). Everything else here works on whole date columns at once.
"""

from __future__ import annotations

from typing import Any, Iterable, Literal, Mapping, Optional, TypeAlias

import numpy as np

from mirvon.arrays import Dates, Ints
from mirvon.products import day_numbers

#: Saturdays and Sundays off.
WEEKENDS_ONLY = np.busdaycalendar(weekmask="1111100")

#: The ways NumPy's `busday_offset` rolls a date that is not a business day.
Roll: TypeAlias = Literal["forward", "modifiedfollowing", "backward", "modifiedpreceding"]

#: Business-day conventions by name, as NumPy's `busday_offset` rolls them;
#: None leaves the date where it is.
CONVENTIONS: dict[str, Optional[Roll]] = {
    "following": "forward",
    "modified_following": "modifiedfollowing",
    "preceding": "backward",
    "modified_preceding": "modifiedpreceding",
    "unadjusted": None,
}

CalendarSpec = Any  # a np.busdaycalendar, or an iterable of holiday dates


def from_holidays(dates: Iterable[Any], weekmask: str = "1111100") -> np.busdaycalendar:
    """A calendar of weekends (`weekmask`, Monday first) plus the given holiday dates."""
    return np.busdaycalendar(weekmask=weekmask, holidays=np.array(list(dates), dtype="datetime64[D]"))


def _named(name: str, years: range) -> Optional[np.busdaycalendar]:
    """The calendar of a country or market known to the `holidays` package, or None."""
    import holidays  # optional: only a named calendar that the caller did not give needs it

    for lookup in (holidays.country_holidays, holidays.financial_holidays):
        try:
            table = lookup(name, years=years)
        except (NotImplementedError, KeyError, AttributeError):
            continue
        return from_holidays(table.keys())
    return None


def resolve(
    names: Iterable[str], given: Optional[Mapping[str, CalendarSpec]], years: range
) -> tuple[dict[str, np.busdaycalendar], dict[str, str]]:
    """Calendars for `names`, and for each name that has none the reason why.

    `given` maps a name to a `np.busdaycalendar` or to a list of holiday
    dates (weekends are added). Other names come from the `holidays` package
    for the `years` the trades span.
    """
    found: dict[str, np.busdaycalendar] = {}
    missing: dict[str, str] = {}
    for name in names:
        listed = (given or {}).get(name)
        if isinstance(listed, np.busdaycalendar):
            found[name] = listed
        elif listed is not None:
            found[name] = from_holidays(listed)
        else:
            try:
                calendar = _named(name, years)
            except ImportError:
                missing[name] = f"calendar {name!r} is not given and the optional 'holidays' package is not installed"
                continue
            if calendar is None:
                missing[name] = f"unknown calendar {name!r}"
            else:
                found[name] = calendar
    return found, missing


def adjust(days: Dates, convention: str, calendar: np.busdaycalendar) -> Dates:
    """`days` (datetime64[D]) moved onto business days of `calendar` by `convention`."""
    roll = CONVENTIONS[convention]
    if roll is None:
        return days
    return np.busday_offset(days, 0, roll=roll, busdaycal=calendar)


def month_end(days: np.ndarray) -> np.ndarray:
    """The last calendar day of the month of each date."""
    return day_numbers.month_end(days.view(np.int64)).view("datetime64[D]")


class TradeCalendars:
    """Each trade's calendar and business-day convention, applied to dates of many trades at once.

    Dates are grouped by their (calendar, convention) pair, of which a book
    has few, and each group is adjusted in one NumPy call.
    """

    def __init__(self, calendars: list[np.busdaycalendar], calendar: np.ndarray, convention: np.ndarray) -> None:
        #: `calendar[i]` indexes `calendars`; `convention[i]` indexes the names of `CONVENTIONS`.
        self.calendars = calendars
        self.calendar = calendar
        self.convention = convention

    def _groups(self, trade: np.ndarray) -> Iterable[tuple[Any, np.busdaycalendar, str]]:
        """(rows of `trade`, calendar, convention) for each pair in use; all rows at once when a book has one pair."""
        pair = self.calendar * len(CONVENTIONS) + self.convention
        names = list(CONVENTIONS)
        codes = np.unique(pair)
        for code in codes:
            rows = slice(None) if len(codes) == 1 else pair[trade] == code
            yield rows, self.calendars[code // len(CONVENTIONS)], names[code % len(CONVENTIONS)]

    def adjust(self, days: np.ndarray, trade: np.ndarray) -> np.ndarray:
        """`days[i]` moved by the calendar and convention of trade `trade[i]`."""
        groups = list(self._groups(trade))
        if len(groups) == 1:
            _, calendar, convention = groups[0]
            return adjust(days, convention, calendar)
        out = days.copy()
        for rows, calendar, convention in groups:
            out[rows] = adjust(days[rows], convention, calendar)
        return out

    def adjusted_by_code(self, low: Ints, high: Ints) -> tuple[Ints, Ints]:
        """A table of adjusted day numbers by month-day code, and each trade's shift into it.

        Trade i's date of code c (from `low[i]` to `high[i]`), moved by its
        calendar and convention, is `table[c + shift[i]]`. A book's many dates
        fall on few codes: each (calendar, convention) pair in use adjusts
        the span of codes its trades cover once, and dates become one gather.
        """
        pair = self.calendar * len(CONVENTIONS) + self.convention
        pairs, group = np.unique(pair, return_inverse=True)
        names = list(CONVENTIONS)
        parts: list[Ints] = []
        shift_of_group = np.zeros(len(pairs), dtype=np.int64)
        size = 0
        for g, code in enumerate(pairs):
            rows = group == g
            codes = np.arange(low[rows].min(), high[rows].max() + 1)
            days = day_numbers.day_of_code(codes).view("datetime64[D]")
            parts.append(adjust(days, names[code % len(CONVENTIONS)], self.calendars[code // len(CONVENTIONS)]).view(np.int64))
            shift_of_group[g] = size - codes[0]
            size += len(codes)
        table = np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)
        return table, shift_of_group[group]

    def ends_month(self, days: np.ndarray, trade: np.ndarray) -> np.ndarray:
        """Whether no business day of its month follows each date."""
        out = np.zeros(len(days), dtype=bool)
        for rows, calendar, _ in self._groups(trade):
            following = np.busday_offset(days[rows] + 1, 0, roll="forward", busdaycal=calendar)
            out[rows] = day_numbers.month_of(following.view(np.int64)) != day_numbers.month_of(days[rows].view(np.int64))
        return out

    def business_days(self, trade: np.ndarray, first: np.ndarray, last: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Every business day of trade `trade[i]` from `first[i]` to `last[i]`, both included.

        Returns (i, day) pairs, each i's days ascending.
        """
        start = first.copy()
        count = np.zeros(len(first), dtype=np.int64)
        for rows, calendar, _ in self._groups(trade):
            start[rows] = np.busday_offset(first[rows], 0, roll="forward", busdaycal=calendar)
            count[rows] = np.busday_count(start[rows], last[rows] + 1, busdaycal=calendar)
        count = np.maximum(count, 0)
        owner = np.repeat(np.arange(len(first)), count)
        step = np.arange(len(owner)) - np.repeat(np.cumsum(count) - count, count)
        days = start[owner]
        for rows, calendar, _ in self._groups(trade[owner]):
            days[rows] = np.busday_offset(days[rows], step[rows], roll="forward", busdaycal=calendar)
        return owner, days
