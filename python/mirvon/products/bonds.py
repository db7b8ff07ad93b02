"""Fixed-rate bonds from their terms: coupons on the adjusted schedule, the notional at maturity."""

from __future__ import annotations

import dataclasses
from typing import Any, Callable, Mapping, Optional

import numpy as np
import pyarrow as pa

from mirvon.products.book import EventRows, per_row
from mirvon.products.legs import CouponLeg, coupon_leg, read_coupon_terms
from mirvon.products.terms import Terms, time_ms


@dataclasses.dataclass(frozen=True)
class Bonds:
    """The bonds of a terms table: their rows so far and what other rows need to know of them."""

    rows: EventRows
    leg: CouponLeg
    notional: np.ndarray
    currency: np.ndarray


def bond_rows(
    terms: Terms,
    calendars: Optional[Mapping[str, Any]],
    generation: str,
    read_more: Callable[[], Any] = lambda: None,
) -> tuple[Bonds, Any]:
    """The coupon and notional rows of the bonds of `terms` on track 0 ("bond").

    `read_more` reads a caller's further columns before the terms are checked,
    so that one error lists every problem; its result is returned beside the bonds.
    """
    issue, maturity, months, day_count, trade_calendars, end_of_month = read_coupon_terms(
        terms, "issue", "maturity", calendars, generation
    )
    coupon = terms.numbers("coupon")
    notional = terms.numbers("notional", 100.0)
    currency, currencies = terms.names("currency", "USD")
    more = read_more()
    terms.check()
    leg = coupon_leg(issue, maturity, months, day_count, trade_calendars, end_of_month, generation)
    # A bond's rows are its coupons, each at the end of its period, then its
    # notional at maturity: one row per schedule date, already in book order.
    schedule = leg.schedule
    last = schedule.last_rows
    day = np.empty_like(schedule.dates)
    day[:-1] = schedule.dates[1:]
    day[last] = schedule.dates[last]
    quantity = leg.accrual * np.repeat(notional * coupon, schedule.counts)
    quantity[last] = notional
    rows = EventRows(terms, ["bond"], currencies)
    rows.add(schedule.trade, day, 0, 0, 0, quantity, per_row(currency, schedule.trade))
    return Bonds(rows, leg, notional, currency), more


def fixed_rate_bonds(
    terms: Any,
    *,
    after: Any = None,
    calendars: Optional[Mapping[str, Any]] = None,
    generation: str = "backward",
) -> pa.Table:
    """A book of fixed-rate bonds, one contract per row of `terms`, for `mirvon.price_portfolio`.

    Columns of `terms`: `contract`, `issue`, `maturity` (dates), `coupon`
    (annual rate), `frequency` (payments a year, dividing 12); optional
    `notional` (100), `day_count` ("30/360"; also "ACT/360", "ACT/365F",
    "ACT/ACT" for ISDA), `convention` ("modified_following"; also
    "following", "preceding", "modified_preceding", "unadjusted"),
    `currency` ("USD", the unit of every payment), `calendar` (a name: a key
    of `calendars`, else a country or market of the `holidays` package;
    weekends only when absent), `end_of_month` (False). Each coupon is
    notional x coupon x the day count's fraction of its adjusted accrual
    period, paid at the period's adjusted end; the notional is paid at the
    adjusted maturity. Dates are generated backward from maturity (a short
    first period), or forward from issue with `generation="forward"`. Events
    at or before `after` are left out, so a seasoned bond prices from the
    valuation time.
    """
    bonds, _ = bond_rows(Terms(terms), calendars, generation)
    return bonds.rows.table(time_ms(after))
