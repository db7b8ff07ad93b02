"""Performance figures of a value series: returns, drawdown and the usual ratios.

Every figure is a plain NumPy formula over the values V_0 .. V_n at the times
t_0 .. t_n, written out in the README's backtest section; nothing is
smoothed or annualised behind the caller's back except where the name says
"annual".
"""

from __future__ import annotations

import datetime as dt
import math
from typing import Any, Optional

import numpy as np

from mirvon.arrays import Floats, Ints

MS_PER_YEAR_OF_DAYS = 365.25 * 86_400_000


def _date(ms: int) -> str:
    return (dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc) + dt.timedelta(milliseconds=int(ms))).isoformat()


def simple_returns(times: Ints, values: Floats) -> Floats:
    """r_i = V_i / V_(i-1) - 1 for i = 1 .. n; refused where a value divided by is not positive."""
    before = values[:-1]
    bad = np.flatnonzero(~(before > 0))
    if bad.size:
        at = bad[0]
        raise ValueError(
            f"the value is {before[at]} at {_date(times[at])}: simple returns need a positive value "
            "on every date but the last (start with enough cash=)"
        )
    return values[1:] / before - 1.0


def drawdown(values: Floats) -> Floats:
    """1 - V_i / max(V_0 .. V_i): how far below its running peak the value stands, as a fraction."""
    return 1.0 - values / np.maximum.accumulate(values)


def max_drawdown_duration(times: np.ndarray, values: np.ndarray) -> dt.timedelta:
    """The longest time from a peak to the first date the value is back at it (or the last date)."""
    peaks = np.maximum.accumulate(values)
    under = values < peaks
    # The date of the peak that each date is measured against: the last date at its running maximum.
    peak_times = times[np.maximum.accumulate(np.where(under, 0, np.arange(values.size)))]
    if not under.any():
        return dt.timedelta(0)
    # A spell under water ends at the first date back at the peak, or at the last date.
    ends = np.flatnonzero(under[:-1] & ~under[1:]) + 1
    spells = (times[ends] - peak_times[ends - 1]).tolist()
    if under[-1]:
        spells.append(int(times[-1] - peak_times[-1]))
    return dt.timedelta(milliseconds=int(max(spells)))


def periods_per_year(times: np.ndarray) -> float:
    """Returns per year of 365.25 days: the number of returns over the years the dates span."""
    return (times.size - 1) * MS_PER_YEAR_OF_DAYS / float(times[-1] - times[0])


def _ratio(numerator: float, denominator: float) -> float:
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.float64(numerator) / np.float64(denominator))


def performance_stats(
    times: np.ndarray,
    values: np.ndarray,
    *,
    rf: float = 0.0,
    periods: Optional[float] = None,
    trades: int = 0,
    traded_value: float = 0.0,
) -> dict[str, Any]:
    """The figures that `BacktestResult.stats` returns, from the value series and the trades."""
    if times.size < 2:
        raise ValueError(
            f"stats need the value on at least two dates to form a return; this backtest has {times.size} "
            "(give more dates= or a longer price table)"
        )
    if times[-1] <= times[0]:
        raise ValueError("stats need dates that span some time: the first and the last date are the same")
    returns = simple_returns(times, values)
    per_year = periods_per_year(times) if periods is None else float(periods)
    if not per_year > 0:
        raise ValueError(f"periods_per_year must be positive, not {periods}")
    total = values[-1] / values[0] - 1.0
    annual = (1.0 + total) ** (per_year / returns.size) - 1.0 if total > -1.0 else -1.0
    excess = returns - rf / per_year
    volatility = float(np.std(returns, ddof=1)) if returns.size > 1 else math.nan
    downside = math.sqrt(float(np.mean(np.minimum(excess, 0.0) ** 2)))
    depth = float(np.max(drawdown(values)))
    return {
        "total_return": float(total),
        "annual_return": float(annual),
        "annual_volatility": volatility * math.sqrt(per_year),
        "sharpe": _ratio(float(np.mean(excess)), volatility) * math.sqrt(per_year),
        "sortino": _ratio(float(np.mean(excess)), downside) * math.sqrt(per_year),
        "max_drawdown": depth,
        "max_drawdown_duration": max_drawdown_duration(times, values),
        "calmar": _ratio(float(annual), depth),
        "trades": int(trades),
        "turnover": _ratio(traded_value, float(np.mean(values))),
        "periods_per_year": per_year,
    }


__all__ = ["drawdown", "max_drawdown_duration", "performance_stats", "periods_per_year", "simple_returns"]
