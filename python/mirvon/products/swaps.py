"""Fixed-for-floating interest rate swaps on the single base curve.

On one curve a floating period paid at its end is worth a payment of the
notional at its start less one at its end, so the floating leg of a swap that
has not started is the notional received at the start and paid back at
maturity. A period that started at or before `after` has its rate fixed
already (column `last_fixing`): it pays notional x (1 + fixing x fraction) at
its end, after which the leg is again the notional paid back at maturity.
"""

from __future__ import annotations

from typing import Any, Mapping, Optional

import numpy as np
import pyarrow as pa

from mirvon.products import schedules
from mirvon.products.book import EventRows
from mirvon.products.legs import coupon_leg, read_coupon_terms, year_fractions
from mirvon.products.terms import Terms, time_ms

_MS_PER_DAY = 86_400_000


def swap_terms(terms: Terms, calendars: Optional[Mapping[str, Any]], generation: str) -> dict[str, Any]:
    """The columns of a swap's fixed leg, its side and notional (read, not yet checked)."""
    start, maturity, months, day_count, trade_calendars, end_of_month = read_coupon_terms(
        terms, "start", "maturity", calendars, generation
    )
    return {
        "start": start,
        "maturity": maturity,
        "months": months,
        "day_count": day_count,
        "calendars": trade_calendars,
        "end_of_month": end_of_month,
        "fixed_rate": terms.numbers("fixed_rate"),
        "notional": terms.numbers("notional", 100.0),
        # +1 pays fixed and receives floating; -1 the other way round.
        "payer_sign": 1.0 - 2.0 * terms.choice("side", ["payer", "receiver"], "payer"),
        "currency": terms.names("currency", "USD"),
    }


def swaps(
    terms: Any,
    *,
    after: Any = None,
    calendars: Optional[Mapping[str, Any]] = None,
    generation: str = "backward",
) -> pa.Table:
    """A book of fixed-for-floating swaps, one contract per row of `terms`, for `mirvon.price_portfolio`.

    Columns of `terms`: `contract`, `start`, `maturity` (dates), `fixed_rate`,
    `frequency` (fixed payments a year); optional `side` ("payer" pays fixed,
    the default, or "receiver"), `notional` (100), `day_count` of the fixed
    leg ("30/360"), `float_frequency` (4) and `float_day_count` ("ACT/360"),
    `last_fixing` (the rate of the floating period running at `after`;
    required for a swap that has started), `convention`, `calendar`,
    `end_of_month`, `currency` as for `fixed_rate_bonds`.
    """
    book = Terms(terms)
    cut = time_ms(after)
    swap = swap_terms(book, calendars, generation)
    float_months = book.frequency_months("float_frequency", 4)
    float_day_count = book.day_count("float_day_count", "ACT/360")
    last_fixing = book.numbers("last_fixing", np.nan)
    book.check()
    fixed = coupon_leg(swap["start"], swap["maturity"], swap["months"], swap["day_count"], swap["calendars"],
                       swap["end_of_month"], generation)
    start = fixed.schedule.dates[fixed.schedule.offsets]
    started = np.zeros(book.size, dtype=bool) if cut is None else _ms(start) <= cut
    running = None
    if cut is not None and started.any():
        running = _running_float_periods(swap, float_months, float_day_count, started, cut, generation)
        trade = running[0]
        book.flag(np.isin(np.arange(book.size), trade[np.isnan(last_fixing[trade])]), "last_fixing",
                  "is needed: a floating period has started")
        book.check()

    currency, currencies = swap["currency"]
    notional = swap["notional"] * swap["payer_sign"]
    rows = EventRows(book, ["swap"], currencies)
    trades = np.arange(book.size)
    t = fixed.trade
    rows.add(t, fixed.end, 0, 0, 0, -notional[t] * swap["fixed_rate"][t] * fixed.fraction, currency[t])
    fresh = trades[~started]
    rows.add(fresh, start[fresh], 0, 0, 0, notional[fresh], currency[fresh])
    if running is not None:
        t, end, fraction = running
        rows.add(t, end, 0, 0, 0, notional[t] * (1.0 + last_fixing[t] * fraction), currency[t])
    rows.add(trades, fixed.maturity, 0, 0, 0, -notional, currency)
    return rows.table(cut)


def _ms(days: np.ndarray) -> np.ndarray:
    return days.astype(np.int64) * _MS_PER_DAY


def _running_float_periods(
    swap: dict[str, Any], months: np.ndarray, day_count: np.ndarray, started: np.ndarray, cut: int, generation: str
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(trade, end, accrual fraction) of the floating period running at `cut` of each started swap."""
    schedule = schedules.generate(swap["start"], swap["maturity"], months, swap["end_of_month"], swap["calendars"],
                                  backward=generation == "backward")
    trade, start, end = schedule.periods()
    running = started[trade] & (_ms(start) <= cut) & (_ms(end) > cut)
    trade, start, end = trade[running], start[running], end[running]
    return trade, end, year_fractions(start, end, day_count, trade)
