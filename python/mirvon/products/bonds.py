"""Fixed-rate bonds from their terms: coupons on the adjusted schedule, the notional at maturity."""

from __future__ import annotations

from typing import Any, Mapping, Optional

from mirvon.products.book import EventRows
from mirvon.products.legs import coupon_leg, read_coupon_terms
from mirvon.products.terms import Terms, time_ms

import numpy as np
import pyarrow as pa


def bond_rows(
    terms: Terms, calendars: Optional[Mapping[str, Any]], generation: str, track: str = "bond"
) -> tuple[EventRows, Any]:
    """The rows of the bonds of `terms` on one track, and their coupon leg (checked terms)."""
    issue, maturity, months, day_count, trade_calendars, end_of_month = read_coupon_terms(
        terms, "issue", "maturity", calendars, generation
    )
    coupon = terms.numbers("coupon")
    notional = terms.numbers("notional", 100.0)
    currency, currencies = terms.names("currency", "USD")
    terms.check()
    leg = coupon_leg(issue, maturity, months, day_count, trade_calendars, end_of_month, generation)
    rows = EventRows(terms, [track], currencies)
    trades = np.arange(terms.size)
    rows.add(leg.trade, leg.end, 0, 0, 0, notional[leg.trade] * coupon[leg.trade] * leg.fraction, currency[leg.trade])
    rows.add(trades, leg.maturity, 0, 0, 0, notional, currency)
    return rows, leg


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
    `notional` (100), `day_count` ("30/360"), `convention`
    ("modified_following"), `currency` ("USD", the unit of every payment),
    `calendar` (a name: a key of `calendars`, else a country or market of the
    `holidays` package; weekends only when absent), `end_of_month` (False).
    Each coupon is notional x coupon x the day count's fraction of its
    adjusted accrual period, paid at the period's adjusted end; the notional
    is paid at the adjusted maturity. Events at or before `after` are left
    out, so a seasoned bond prices from the valuation time.
    """
    rows, _ = bond_rows(Terms(terms), calendars, generation)
    return rows.table(time_ms(after))
