"""Refuse grid runs whose price would be silently wrong.

The grid engines take the grid and the rows as given: an event earlier than
the row before it is applied where the grid already stands (at the later
time), an event before "PRICING_TS" is booked undiscounted, and a grid too
narrow for the volatility loses value through its edges, so that one share
can come out at 95 or -681 instead of 100. The forward engines refuse the
first two; here all three are refused before the engine runs, with the rows
and what to do.

`grid_refusals` checks a whole book at once (NumPy over the events and the
contracts' row offsets): the per-contract work is array arithmetic, and
Python only formats the texts of the contracts that are refused.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc

from mirvon.event_input import MS_PER_YEAR, iso_time, looks_like_seconds

#: Per grid model: its dataset section and the name of its grid variable.
GRID_VARIABLES = {"blackscholes": ("BS", "ln S"), "hullwhite": ("HW", "r")}
#: A grid narrower than this many standard deviations of its variable is refused ...
MIN_DEVIATIONS = 3.0
#: ... and this many are advised.
ADVISED_DEVIATIONS = 5.0
#: Rows named in one message; the rest are counted.
ROWS_SHOWN = 3

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


def number(section: Any, key: str) -> Optional[float]:
    """A float-typed dataset value, or None when it is absent or not a number (the engine names that)."""
    value = section.get(key) if isinstance(section, dict) else None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return float(value)


def deviation(model: str, dataset: dict[str, Any], years: FloatArray) -> Optional[FloatArray]:
    """The standard deviation of the grid variable over `years` from "PRICING_TS", or None without a usable "VOL".

    Black-Scholes: VOL·√T in ln S. Hull-White: VOL·√((1 − e^(−2aT)) / (2a))
    in r, which is VOL·√T at a = 0.
    """
    section = dataset.get(GRID_VARIABLES[model][0])
    vol = number(section, "VOL")
    if vol is None:
        return None
    years = np.maximum(years, 0.0)
    if model == "hullwhite":
        meanrev = number(section, "MEANREV")
        if meanrev is None:
            return None
        if meanrev != 0.0:
            years = -np.expm1(-2.0 * meanrev * years) / (2.0 * meanrev)
    result: FloatArray = abs(vol) * np.sqrt(years)
    return result


def _times(batch: pa.RecordBatch) -> tuple[IntArray, npt.NDArray[np.bool_]]:
    time: Any = batch.column("time")
    valid = time.is_valid().to_numpy(zero_copy_only=False)
    millis = pc.fill_null(time.cast(pa.int64()), 0).to_numpy(zero_copy_only=False).astype(np.int64, copy=False)
    return millis, valid


def _rows(rows: IntArray) -> str:
    shown = ", ".join(map(str, rows[:ROWS_SHOWN].tolist()))
    more = len(rows) - ROWS_SHOWN
    return f"row {shown}" if len(rows) == 1 else f"rows {shown}" + (f" and {more} more" if more > 0 else "")


def _significant_up(value: float, digits: int = 2) -> float:
    """`value` rounded up to `digits` significant digits, so an advised width still covers what it says."""
    scale = 10.0 ** (np.floor(np.log10(value)) - digits + 1)
    return float(np.ceil(value / scale - 1e-9) * scale)


def _out_of_order(rows: IntArray, times: IntArray, local: IntArray) -> str:
    first = int(rows[0])
    return (
        f"{_rows(local[rows])}: earlier than the row before it (row {int(local[first])} at "
        f"{iso_time(int(times[first]))}, row {int(local[first]) - 1} at {iso_time(int(times[first - 1]))}). "
        "The grid applies the rows in their order and would book such an event at the later time: "
        "sort the contract's rows by time"
    )


def _before_valuation(rows: IntArray, times: IntArray, local: IntArray, pricing_ts: int) -> str:
    first = int(rows[0])
    text = (
        f"{_rows(local[rows])}: before PRICING_TS ({iso_time(pricing_ts)}); row {int(local[first])} is at "
        f"{iso_time(int(times[first]))}. The grid would book it undiscounted: drop the rows that are past, "
        "or value the contract at an earlier PRICING_TS"
    )
    if looks_like_seconds(int(times[first]), pricing_ts):
        text += f". The times look like seconds: as milliseconds row {int(local[first])} is {iso_time(int(times[first]) * 1000)}"
    return text


def _too_narrow(model: str, dataset: dict[str, Any], max_x: float, years: float, deviation: float) -> str:
    section, variable = GRID_VARIABLES[model]
    vol = number(dataset.get(section), "VOL")
    return (
        f"the grid is too narrow: MAX_X {max_x:g} covers {max_x / deviation:.3g} standard deviations of {variable} "
        f"(at VOL {vol:g}, one standard deviation over the {years:.4g} years from PRICING_TS to the last event "
        f"is {deviation:.4g}); at least {MIN_DEVIATIONS:g} are needed. Use MAX_X {_significant_up(ADVISED_DEVIATIONS * deviation):g} "
        f"({ADVISED_DEVIATIONS:g} standard deviations) with N_X raised in proportion to keep the spacing, "
        "or leave out the dataset's \"FD\" section to have the grid sized for you"
    )


def grid_refusals(batch: pa.RecordBatch, offsets: IntArray, dataset: Any, model: str) -> list[Optional[str]]:
    """Per contract (rows offsets[g]:offsets[g + 1] of `batch`): None, or why the grid would price it wrongly.

    Rows are named by their number within the contract. Values the engine
    itself refuses (a missing or mistyped key, a null time) are left to it.
    """
    n = len(offsets) - 1
    refusals: list[Optional[str]] = [None] * n
    if model not in GRID_VARIABLES or n <= 0 or not isinstance(dataset, dict):
        return refusals
    times, valid = _times(batch)
    lengths = np.diff(offsets)
    contract = np.repeat(np.arange(n), lengths)
    local = np.arange(len(times), dtype=np.int64) - np.repeat(offsets[:-1], lengths)
    problems: list[list[str]] = [[] for _ in range(n)]

    earlier = np.zeros(len(times), bool)
    earlier[1:] = valid[1:] & valid[:-1] & (local[1:] > 0) & (times[1:] < times[:-1])
    for g, rows in _by_contract(np.flatnonzero(earlier), contract):
        problems[g].append(_out_of_order(rows, times, local))

    pricing_ts = dataset.get("PRICING_TS")
    if isinstance(pricing_ts, int) and not isinstance(pricing_ts, bool):
        for g, rows in _by_contract(np.flatnonzero(valid & (times < pricing_ts)), contract):
            problems[g].append(_before_valuation(rows, times, local, pricing_ts))
        max_x = number(dataset.get("FD"), "MAX_X")
        last = _last_times(times, valid, offsets)
        years = (last - pricing_ts) / MS_PER_YEAR
        spread = deviation(model, dataset, years)
        if max_x is not None and spread is not None:
            with np.errstate(divide="ignore", invalid="ignore"):
                narrow = (spread > 0) & (max_x < MIN_DEVIATIONS * spread)
            for g in np.flatnonzero(narrow).tolist():
                problems[g].append(_too_narrow(model, dataset, max_x, float(years[g]), float(spread[g])))

    for g, found in enumerate(problems):
        if found:
            refusals[g] = "\n".join(found)
    return refusals


def _by_contract(rows: IntArray, contract: IntArray) -> list[tuple[int, IntArray]]:
    """The flagged rows grouped by their contract: (contract, its rows in order)."""
    if not len(rows):
        return []
    owners = contract[rows]
    starts = np.flatnonzero(np.r_[True, owners[1:] != owners[:-1]])
    return [(int(owners[s]), part) for s, part in zip(starts.tolist(), np.split(rows, starts[1:]))]


def _last_times(times: IntArray, valid: npt.NDArray[np.bool_], offsets: IntArray) -> FloatArray:
    """Per contract, its latest time (NaN for a contract without one)."""
    n = len(offsets) - 1
    floor = np.iinfo(np.int64).min
    filled = np.where(valid, times, floor)
    last = np.full(n, floor, np.int64)
    nonempty = np.diff(offsets) > 0
    if filled.size:
        last[nonempty] = np.maximum.reduceat(filled, offsets[:-1][nonempty])
    result: FloatArray = np.where(last == floor, np.nan, last.astype(np.float64))
    return result


def book_refusals(batch: pa.RecordBatch, offsets: IntArray, dataset: Any, model: str) -> list[Optional[str]]:
    """`grid_refusals` as a portfolio reports them: None, or the error text "ValueError: ..."."""
    return [None if text is None else f"ValueError: {text}" for text in grid_refusals(batch, offsets, dataset, model)]


def check_grid(batch: pa.RecordBatch, dataset: dict[str, Any], model: str) -> None:
    """Raise ValueError when the grid would price this one contract wrongly."""
    refusal = grid_refusals(batch, np.array([0, batch.num_rows], np.int64), dataset, model)[0]
    if refusal is not None:
        raise ValueError(refusal)


__all__ = ["GRID_VARIABLES", "book_refusals", "check_grid", "deviation", "grid_refusals", "number"]
