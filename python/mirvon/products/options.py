"""Calls and puts on an asset, European, American or Bermudan, as rows every engine can price.

At each exercise date the holder keeps the larger of the option's
continuation V and its exercise value s (S - K), s being +1 for a call and
-1 for a put. It is written on the option's one track with three rows of
that date, applied by the engine from the last up:

    "+"  -s K  base     (last applied)     V' = max(V - sK, sS) + sK
    ">"   s    asset                          = max(V, s(S - K))
    "+"   s K  base     (first applied)

Only payments and a choice on an asset are used, no phrase and no track
reference, so the same rows price on the Black-Scholes grid and under Monte
Carlo; with `MC["REGRESSORS"] = [asset]` the choice compares sS with the
fitted continuation V - sK, which is the usual regression on the paths in
the money (where sS beats the lowest continuation, -sK for an option
nobody exercises). A quantity q scales every row; a negative one (a short
option, the other side chooses) turns the choice into "<".

American options may be exercised on every business day of their calendar
from `start` (or the day after `after`) to expiry, and at expiry: one date
per day, whatever grid step or path count prices them.
"""

from __future__ import annotations

from typing import Any, Mapping, Optional

import numpy as np
import pyarrow as pa

from mirvon.arrays import Dates, Ints
from mirvon.products.book import EventRows
from mirvon.products.calendars import TradeCalendars
from mirvon.products.terms import Terms, time_ms

_MS_PER_DAY = 86_400_000
STYLES = ["european", "american", "bermudan"]


def options(terms: Any, *, after: Any = None, calendars: Optional[Mapping[str, Any]] = None) -> pa.Table:
    """A book of calls and puts, one contract per row of `terms`, for `mirvon.price_portfolio`.

    Columns of `terms`: `contract`, `asset` (the underlying's asset name),
    `type` ("call" or "put"), `strike`, `expiry` (date); optional `style`
    ("european", "american" or "bermudan"; default european), `quantity`
    (1; negative for a short option), `currency` ("USD": the strike's unit,
    the dataset's base), `exercise_dates` (a list of dates, Bermudan: the
    expiry is always one), `start` (the first American exercise date; the
    day after `after` when null), `calendar` (American exercise days; weekends
    only when absent). Price them on the Black-Scholes grid with
    "ASSET" the option's asset, or under "mc" with the asset among
    "REGRESSORS".
    """
    book = Terms(terms)
    cut = time_ms(after)
    asset, assets = book.names("asset", None)
    sign = 1.0 - 2.0 * book.choice("type", ["call", "put"], None)
    strike = book.numbers("strike")
    expiry = book.dates("expiry")
    style = book.choice("style", STYLES, "european")
    quantity = book.numbers("quantity", 1.0)
    currency, currencies = book.names("currency", "USD")
    trade_calendars = book.calendars(calendars, expiry)
    trade, day = _exercise_days(book, style, expiry, trade_calendars, cut)
    book.check()

    rows = EventRows(book, ["option"], currencies + assets)
    amount = (sign * quantity * strike)[trade]
    base = currency[trade]
    choice = np.where(quantity[trade] < 0, 2, 1)
    rows.add(trade, day, 0, 0, 0, -amount, base)
    rows.add(trade, day, 1, 0, choice, (sign * quantity)[trade], len(currencies) + asset[trade])
    rows.add(trade, day, 2, 0, 0, amount, base)
    return rows.table(cut)


def _exercise_days(
    book: Terms, style: np.ndarray, expiry: np.ndarray, trade_calendars: TradeCalendars, cut: Optional[int]
) -> tuple[Ints, Dates]:
    """(trade, day) of every exercise date, each trade's days ascending and distinct."""
    trades = np.arange(book.size)
    trade_parts, day_parts = [trades], [expiry]

    listed_trade, listed_day = book.date_lists("exercise_dates")
    bermudan = style[listed_trade] == STYLES.index("bermudan")
    late = bermudan & ~np.isnat(expiry[listed_trade]) & (listed_day > expiry[listed_trade])
    book.flag(np.isin(trades, listed_trade[late]), "exercise_dates", "holds a date after 'expiry'")
    trade_parts.append(listed_trade[bermudan])
    day_parts.append(listed_day[bermudan])

    american = (style == STYLES.index("american")) & ~np.isnat(expiry)
    first = book.dates("start", required=False)
    if cut is not None:
        day_after = np.datetime64(cut // _MS_PER_DAY, "D") + 1
        first = np.where(np.isnat(first), day_after, np.maximum(first, day_after))
    book.flag(american & np.isnat(first), "start", "is needed for an American option when `after` is not given")
    american &= ~np.isnat(first)
    owner, daily_day = trade_calendars.business_days(trades[american], first[american], expiry[american] - 1)
    trade_parts.append(trades[american][owner])
    day_parts.append(daily_day)

    trade = np.concatenate(trade_parts)
    day = np.concatenate(day_parts).astype("datetime64[D]")
    valid = ~np.isnat(day)
    key = np.unique(trade[valid] * (1 << 32) + (day[valid].astype(np.int64) + (1 << 31)))
    return key >> 32, ((key & ((1 << 32) - 1)) - (1 << 31)).astype("datetime64[D]")
