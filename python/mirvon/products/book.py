"""Events of many trades, gathered as flat NumPy columns and turned into one book table.

Builders add blocks of rows (each block ordered by trade and then time), and
`EventRows.table` sorts them into contract order with one stable sort of an
integer key (trade, day, place among the rows of that day), leaves out the
events at or before `after`, and builds the Arrow table that
`mirvon.price_portfolio` takes: `contract`, `track`, `time`, `op`,
`quantity`, `unit`.
"""

from __future__ import annotations

from typing import Optional

import numpy as np
import pyarrow as pa

from mirvon.products.terms import Terms

_MS_PER_DAY = 86_400_000
OPS = ["+", ">", "<"]


class EventRows:
    """Rows of a book under construction, as codes into the track, op and unit names."""

    def __init__(self, terms: Terms, tracks: list[str], units: list[str]) -> None:
        self.terms = terms
        self.tracks = tracks
        self.units = units
        self._blocks: list[tuple[np.ndarray, ...]] = []

    def add(
        self,
        trade: np.ndarray,
        day: np.ndarray,
        place: int,
        track: int,
        op: "np.ndarray | int",
        quantity: np.ndarray,
        unit: np.ndarray,
    ) -> None:
        """Rows of trades `trade` on days `day` (datetime64[D]).

        Rows of one trade and day are ordered by `place`; the engine applies
        them from the last up. `op` indexes `OPS`, `unit` indexes the unit names.
        """
        size = len(trade)
        self._blocks.append(
            (
                trade.astype(np.int64),
                day.astype("datetime64[D]").astype(np.int64),
                np.full(size, place, dtype=np.int64),
                np.full(size, track, dtype=np.int8),
                np.broadcast_to(np.asarray(op, dtype=np.int8), size),
                np.broadcast_to(np.asarray(quantity, dtype=np.float64), size),
                np.broadcast_to(np.asarray(unit, dtype=np.int64), size),
            )
        )

    def table(self, after: Optional[int]) -> pa.Table:
        """The book: rows of each contract together, in time order, those after `after` (ms) only."""
        trade, day, place, track, op, quantity, unit = (np.concatenate(part) for part in zip(*self._blocks))
        time = day * _MS_PER_DAY
        if after is not None:
            keep = time > after
            trade, time, day, place, track, op, quantity, unit = (
                a[keep] for a in (trade, time, day, place, track, op, quantity, unit)
            )
        # Days fit 24 bits either side of 1970 and places 4 bits; blocks come
        # sorted, so the stable sort merges runs.
        key = ((trade << 25) + (day + (1 << 24))) * 16 + place
        order = np.argsort(key, kind="stable")
        contract = self.terms.contract.take(pa.array(trade[order]))
        return pa.table(
            {
                "contract": contract,
                "track": _dictionary(track[order], self.tracks),
                "time": pa.array(time[order], pa.timestamp("ms", tz="UTC")),
                "op": _dictionary(op[order], OPS),
                "quantity": pa.array(quantity[order], pa.float64()),
                "unit": _dictionary(unit[order], self.units),
            }
        )


def _dictionary(codes: np.ndarray, names: list[str]) -> pa.DictionaryArray:
    return pa.DictionaryArray.from_arrays(pa.array(codes.astype(np.int32)), pa.array(names, pa.string()))
