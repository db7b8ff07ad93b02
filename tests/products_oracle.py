"""QuantLib counterparts of the products' conventions, for the tests that use it as an oracle."""

import numpy as np
import pytest

ql = pytest.importorskip("QuantLib")

#: QuantLib's serial number of 1970-01-01.
EPOCH_SERIAL = 25569

DAY_COUNTS = {
    "ACT/365F": ql.Actual365Fixed(),
    "ACT/360": ql.Actual360(),
    "30/360": ql.Thirty360(ql.Thirty360.BondBasis),
    "ACT/ACT": ql.ActualActual(ql.ActualActual.ISDA),
}
CONVENTIONS = {
    "following": ql.Following,
    "modified_following": ql.ModifiedFollowing,
    "preceding": ql.Preceding,
    "modified_preceding": ql.ModifiedPreceding,
    "unadjusted": ql.Unadjusted,
}


def date(day):
    """A QuantLib date from a numpy datetime64 (or anything numpy reads as a date)."""
    return ql.Date(int(np.datetime64(day, "D").astype(np.int64)) + EPOCH_SERIAL)


def day(ql_date):
    """Days since 1970-01-01 of a QuantLib date."""
    return ql_date.serialNumber() - EPOCH_SERIAL


def calendar(holidays, name="test"):
    """Weekends plus `holidays`, as a calendar of its own (adding holidays to a shared one would leak)."""
    bespoke = ql.BespokeCalendar(name)
    bespoke.addWeekend(ql.Saturday)
    bespoke.addWeekend(ql.Sunday)
    for holiday in holidays:
        bespoke.addHoliday(date(holiday))
    return bespoke


def schedule(start, end, months, cal, convention, end_of_month=False, backward=True):
    rule = ql.DateGeneration.Backward if backward else ql.DateGeneration.Forward
    return ql.Schedule(
        date(start), date(end), ql.Period(int(months), ql.Months), cal,
        CONVENTIONS[convention], CONVENTIONS[convention], rule, bool(end_of_month),
    )

