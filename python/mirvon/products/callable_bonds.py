"""Fixed-rate bonds that their issuer may call back at coupon dates, for the Hull-White grid.

On each call date the issuer keeps the smaller of the bond's continuation
and the call price: a "<" choice on the bond's own track, of the call price
paid in the bond's currency. That date's coupon is paid whether or not the
bond is called, so its row comes first and is applied after the choice.
"""

from __future__ import annotations

from typing import Any, Mapping, Optional

import numpy as np
import pyarrow as pa

from mirvon.products.bonds import bond_rows
from mirvon.products.terms import Terms, time_ms


def callable_bonds(
    terms: Any,
    *,
    after: Any = None,
    calendars: Optional[Mapping[str, Any]] = None,
    generation: str = "backward",
) -> pa.Table:
    """A book of callable fixed-rate bonds, one contract per row of `terms`.

    The columns of `fixed_rate_bonds`, and `first_call` (a date: the bond is
    callable on every coupon date from then on, maturity excluded) and
    optionally `call_price` (percent of the notional, 100). Price on the
    "hullwhite" grid (or under "mc" with regressors for the choice).
    """
    book = Terms(terms)

    def call_terms() -> tuple[np.ndarray, np.ndarray]:
        return book.dates("first_call"), book.numbers("call_price", 100.0)

    bonds, (first_call, call_price) = bond_rows(book, calendars, generation, call_terms)
    leg = bonds.leg
    callable_date = (leg.end >= first_call[leg.trade]) & (leg.end < leg.maturity[leg.trade])
    trade, day = leg.trade[callable_date], leg.end[callable_date]
    bonds.rows.add(trade, day, 1, 0, 2, bonds.notional[trade] * call_price[trade] / 100.0, bonds.currency[trade])
    return bonds.rows.table(time_ms(after))
