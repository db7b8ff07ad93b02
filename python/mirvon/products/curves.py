"""A zero curve bootstrapped from deposits and par swap rates, in the dataset's "ZERO_RATES" form.

The engine interpolates a zero curve linearly in rate x time, that is
log-linearly in discount factors, from 1 at the valuation time. The
bootstrap solves each quote on exactly that interpolation, so pricing the
quotes' own instruments on the returned curve gives back their rates: a
deposit's discount factor is 1 / (1 + rate x fraction); a par swap's fixed
leg (its own frequency and day count) equals its floating leg, which on one
curve is worth 1 at the start less the discount factor at maturity.
"""

from __future__ import annotations

import dataclasses
import math
import re
from typing import Any

import numpy as np

from mirvon.products import calendars as cal
from mirvon.products.day_counts import year_fraction
from mirvon.products.schedules import generate, shift_months
from mirvon.products.terms import read_table

_TENOR = re.compile(r"^\s*(\d+)\s*([DWMY])\s*$", re.IGNORECASE)


@dataclasses.dataclass(frozen=True)
class _Quote:
    label: str
    kind: str
    rate: float
    pillar: np.datetime64
    #: A swap's fixed payment dates and accrual fractions (empty for a deposit).
    payments: np.ndarray
    fractions: np.ndarray


def _end_date(valuation: np.datetime64, tenor: str, end_of_month: bool, calendar: np.busdaycalendar, convention: str) -> np.datetime64:
    match = _TENOR.match(tenor)
    if match is None:
        raise ValueError(f"tenor {tenor!r} is not a number of days, weeks, months or years such as 6M")
    count, unit = int(match.group(1)), match.group(2).upper()
    start = np.array([valuation])
    if unit in "DW":
        end = start + count * (7 if unit == "W" else 1)
    else:
        months = np.array([count * (12 if unit == "Y" else 1)])
        end = shift_months(start, months, np.array([end_of_month]) & (cal.month_end(start) == start))
    day: np.datetime64 = end[0]
    return day


def zero_curve(
    quotes: Any,
    valuation: Any,
    *,
    deposit_day_count: str = "ACT/360",
    fixed_frequency: int = 1,
    fixed_day_count: str = "30/360",
    convention: str = "modified_following",
    calendar: Any = None,
    end_of_month: bool = False,
) -> tuple[str, np.ndarray]:
    """("ZERO_RATES", array of [years from `valuation`, zero rate]) repricing every quote.

    `quotes` is a table with columns `instrument` ("deposit" or "swap"),
    `rate`, and either `tenor` (text such as "3M", "2Y", "1W", counted from
    the valuation date, whose end-of-month rule and business-day convention
    apply) or `maturity` (a date). Deposits accrue simple interest under
    `deposit_day_count` from the valuation date; swaps start at the
    valuation date and pay fixed `fixed_frequency` times a year under
    `fixed_day_count`. `calendar` is a list of holidays or a
    `np.busdaycalendar` (weekends only by default). Curve times are
    ACT/365F years from `valuation`, the engine's years when `valuation` is
    the dataset's "PRICING_TS".
    """
    start = np.datetime64(valuation, "D")
    business_days = calendar if isinstance(calendar, np.busdaycalendar) else cal.from_holidays([] if calendar is None else calendar)
    if convention not in cal.CONVENTIONS:
        raise ValueError(f"unknown convention {convention!r}; expected one of {', '.join(cal.CONVENTIONS)}")
    if 12 % fixed_frequency:
        raise ValueError(f"fixed_frequency {fixed_frequency} must divide 12")
    parsed = _read_quotes(quotes, start, deposit_day_count, fixed_frequency, fixed_day_count, convention,
                          business_days, end_of_month)
    return "ZERO_RATES", _bootstrap(parsed, start)


def _read_quotes(
    quotes: Any,
    start: np.datetime64,
    deposit_day_count: str,
    frequency: int,
    fixed_day_count: str,
    convention: str,
    business_days: np.busdaycalendar,
    end_of_month: bool,
) -> list[_Quote]:
    table = read_table(quotes)
    rows = table.to_pylist()
    parsed: list[_Quote] = []
    problems: list[str] = []
    for row, quote in enumerate(rows):
        kind = str(quote.get("instrument", "")).lower()
        tenor, maturity, rate = quote.get("tenor"), quote.get("maturity"), quote.get("rate")
        label = f"quote {row} ({kind} {tenor if tenor is not None else maturity})"
        if kind not in ("deposit", "swap") or rate is None or (tenor is None) == (maturity is None):
            problems.append(f"  {label}: needs an instrument ('deposit' or 'swap'), a rate and one of tenor or maturity")
            continue
        try:
            # A tenor given as a number is refused below with the other problems, not with re's TypeError.
            end = np.datetime64(maturity, "D") if maturity is not None else _end_date(
                start, str(tenor), end_of_month, business_days, convention)
        except ValueError as error:
            problems.append(f"  {label}: {error}")
            continue
        if end <= start:
            problems.append(f"  {label}: matures at or before the valuation date")
            continue
        calendars = cal.TradeCalendars([business_days], np.zeros(1, np.int64), np.array([list(cal.CONVENTIONS).index(convention)]))
        if kind == "deposit":
            pillar = calendars.adjust(np.array([end]), np.zeros(1, np.int64))[0]
            parsed.append(_Quote(label, kind, float(rate), pillar, np.array([pillar]),
                                 year_fraction(np.array([start]), np.array([pillar]), deposit_day_count)))
        else:
            schedule = generate(np.array([start]), np.array([end]), np.array([12 // frequency]), np.array([end_of_month]), calendars)
            _, accrual_start, accrual_end = schedule.periods()
            parsed.append(_Quote(label, kind, float(rate), accrual_end[-1], accrual_end,
                                 year_fraction(accrual_start, accrual_end, fixed_day_count)))
    for before, after in zip(parsed, parsed[1:]):
        if after.pillar <= before.pillar:
            problems.append(f"  {after.label}: matures at {after.pillar}, not after the quote before it ({before.pillar})")
    if problems:
        raise ValueError("the quotes cannot be bootstrapped:\n" + "\n".join(problems))
    return parsed


def _years(days: np.ndarray, start: np.datetime64) -> np.ndarray:
    return (days - start).astype(np.int64) / 365.0


def _bootstrap(quotes: list[_Quote], start: np.datetime64) -> np.ndarray:
    """Pillar times and zero rates; log discount factors linear in time between pillars, 0 at time 0."""
    times = [0.0]
    logs = [0.0]  # minus the log discount factor at each pillar
    for quote in quotes:
        pillar = float(_years(np.array([quote.pillar]), start)[0])
        if quote.kind == "deposit":
            growth = 1.0 + quote.rate * float(quote.fractions[0])
            if not growth > 0.0:
                raise ValueError(f"the quotes cannot be bootstrapped:\n  {quote.label}: gives a discount factor that is not positive")
            times.append(pillar)
            logs.append(math.log(growth))
            continue
        paid = _years(quote.payments, start)
        known = paid <= times[-1]
        known_logs = np.interp(paid[known], times, logs)
        annuity_known = float(np.sum(quote.fractions[known] * np.exp(-known_logs)))
        weight = (paid[~known] - times[-1]) / (pillar - times[-1])
        base = (1.0 - weight) * logs[-1]
        fractions = quote.fractions[~known]

        def residual(x: float) -> tuple[float, float]:
            discounts = np.exp(-(base + weight * x))
            value = quote.rate * (annuity_known + float(np.sum(fractions * discounts))) + math.exp(-x) - 1.0
            slope = -quote.rate * float(np.sum(fractions * weight * discounts)) - math.exp(-x)
            return value, slope

        x = logs[-1] + (pillar - times[-1]) * quote.rate
        for _ in range(100):
            value, slope = residual(x)
            if slope == 0.0:
                break
            step = value / slope
            x -= step
            if not math.isfinite(x):
                break
            if abs(step) <= 1e-16 * max(1.0, abs(x)):
                break
        if not math.isfinite(x) or abs(residual(x)[0]) > 1e-13:
            raise ValueError(f"the quotes cannot be bootstrapped:\n  {quote.label}: no positive discount factor reprices it")
        times.append(pillar)
        logs.append(x)
    t = np.array(times[1:])
    return np.column_stack([t, np.array(logs[1:]) / t])
