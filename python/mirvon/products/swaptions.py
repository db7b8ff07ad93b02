"""Bermudan swaptions: the right to enter, on any of its exercise dates, the rest of a swap.

The swap lives on a track of its own ("swap") holding, at each exercise date,
the value of the periods that start at or after that date: on one curve a
period is worth its notional at its start, less the notional and its fixed
coupon at its end. At each exercise date the holder's track ("swaption",
priced) keeps the larger of its continuation and the swap track's value. Of
the rows of an exercise date, the choice comes after the end of the period
that finishes then and before the start of the one that begins then, since
rows of one date are applied from the last up. The reference to the swap
track has quantity 1, which every engine reads alike; the notional and the
side are in the swap's own rows.
"""

from __future__ import annotations

from typing import Any, Mapping, Optional

import numpy as np
import pyarrow as pa

from mirvon.products.book import EventRows
from mirvon.products.legs import coupon_leg
from mirvon.products.swaps import swap_terms
from mirvon.products.terms import Terms, time_ms

_MS_PER_DAY = 86_400_000


def bermudan_swaptions(
    terms: Any,
    *,
    after: Any = None,
    calendars: Optional[Mapping[str, Any]] = None,
    generation: str = "backward",
) -> pa.Table:
    """A book of Bermudan swaptions, one contract per row of `terms`, for the Hull-White grid.

    The columns of `swaps` describe the underlying swap (`side` "payer": the
    right to pay fixed), without `last_fixing`; the swaption may be
    exercised at the start of each fixed period whose start lies from
    `first_exercise` (default `start`) to `last_exercise` (default: the last
    period's start), entering the swap's remaining periods.
    """
    book = Terms(terms)
    cut = time_ms(after)
    swap = swap_terms(book, calendars, generation)
    first_exercise = book.dates("first_exercise", required=False)
    last_exercise = book.dates("last_exercise", required=False)
    book.check()
    leg = coupon_leg(swap["start"], swap["maturity"], swap["months"], swap["day_count"], swap["calendars"],
                     swap["end_of_month"], generation)
    t = leg.trade
    first = np.where(np.isnat(first_exercise), swap["start"], first_exercise)[t]
    last = np.where(np.isnat(last_exercise), leg.maturity - 1, last_exercise)[t]
    exercisable = (leg.start >= first) & (leg.start <= last)
    # Periods before the first exercise still ahead never reach the holder.
    later = (leg.start.astype(np.int64) * _MS_PER_DAY > cut) if cut is not None else np.ones(len(t), bool)
    first_ahead = np.full(book.size, np.iinfo(np.int64).max)
    np.minimum.at(first_ahead, t[exercisable & later], leg.start[exercisable & later].astype(np.int64))
    kept = leg.start.astype(np.int64) >= first_ahead[t]

    currency, currencies = swap["currency"]
    notional = (swap["notional"] * swap["payer_sign"])[t]
    rows = EventRows(book, ["swaption", "swap"], currencies + ["swap"])
    choose = kept & exercisable
    rows.add(t[choose], leg.start[choose], 1, 0, 1, 1.0, len(currencies))
    k = kept
    rows.add(t[k], leg.start[k], 2, 1, 0, notional[k], currency[t[k]])
    rows.add(t[k], leg.end[k], 0, 1, 0, -notional[k] * (1.0 + swap["fixed_rate"][t[k]] * leg.fraction[k]), currency[t[k]])
    return rows.table(cut)
