"""Trading costs as events of the contract, so that they are cashflows like any other.

`with_fees` adds, right after each trade, a payment of the base asset on a
track named "fees": minus (`fees` times the trade's value plus `fixed_fees`).
The engine books it like every other payment, so the fees show in the
cashflows, in the cash and in the value of a backtest, and nothing in the
engine knows about them.
"""

from __future__ import annotations

import math

import numpy as np
import pyarrow as pa

from mirvon.event_input import Array, Dictionary, dictionary_column

FEES_TRACK = "fees"


def _check(name: str, amount: float) -> float:
    amount = float(amount)
    if not (math.isfinite(amount) and amount >= 0.0):
        raise ValueError(f"{name} must be a finite number at least 0, not {amount}")
    return amount


def _with_entry(column: Dictionary, name: str) -> tuple[Array, int]:
    """The column's dictionary with `name` in it (appended if absent, so existing keys keep their meaning) and its key."""
    names = column.dictionary.to_pylist()
    if name in names:
        return column.dictionary, names.index(name)
    return pa.concat_arrays([column.dictionary, pa.array([name], column.dictionary.type)]), len(names)


def fee_amounts(quantities: np.ndarray, trade_prices: np.ndarray, fees: float, fixed_fees: float) -> np.ndarray:
    """Per event row, what trading it costs: NaN for rows that are no trade (no price, or nothing traded)."""
    fees, fixed_fees = _check("fees", fees), _check("fixed_fees", fixed_fees)
    traded = ~np.isnan(trade_prices) & (quantities != 0.0)
    return np.where(traded, fees * np.abs(quantities * trade_prices) + fixed_fees, np.nan)


def with_fees(events: pa.RecordBatch, amounts: np.ndarray, base: str) -> tuple[pa.RecordBatch, np.ndarray]:
    """`events` with a payment of -amount of `base` on the "fees" track after each row whose amount is a number.

    Returns the new batch and, for each of its rows, the row of `events` it
    came from (-1 for a fee). A zero amount adds no event.
    """
    charged = np.flatnonzero(~np.isnan(amounts) & (amounts != 0.0))
    n = events.num_rows
    # Each fee follows its trade: its position in the new order is the trade's, plus a half.
    order = np.argsort(np.concatenate([np.arange(n, dtype=np.float64), charged + 0.5]), kind="stable")
    track = dictionary_column(events, "track")
    op = dictionary_column(events, "op")
    unit = dictionary_column(events, "unit")
    track_names, fees_key = _with_entry(track, FEES_TRACK)
    op_names, add_key = _with_entry(op, "+")
    unit_names, base_key = _with_entry(unit, base)

    def keys(column: Dictionary, key: int) -> Array:
        return pa.concat_arrays([column.indices, pa.array(np.full(charged.size, key, np.int64))])

    taken = pa.array(order, pa.int64())
    batch = pa.RecordBatch.from_arrays(
        [
            pa.DictionaryArray.from_arrays(keys(track, fees_key).take(taken), track_names),
            pa.concat_arrays([events.column("time"), events.column("time").take(pa.array(charged, pa.int64()))]).take(taken),
            pa.DictionaryArray.from_arrays(keys(op, add_key).take(taken), op_names),
            pa.concat_arrays([events.column("quantity"), pa.array(-amounts[charged], pa.float64())]).take(taken),
            pa.DictionaryArray.from_arrays(keys(unit, base_key).take(taken), unit_names),
        ],
        schema=events.schema,
    )
    origin = np.concatenate([np.arange(n), np.full(charged.size, -1)])[order]
    return batch, origin


__all__ = ["FEES_TRACK", "fee_amounts", "with_fees"]
