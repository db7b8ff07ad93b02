"""Events of many trades, gathered as flat NumPy columns and turned into one book table.

Builders add blocks of rows (each block ordered by trade and then time), and
`EventRows.table` sorts them into contract order with one stable sort of an
integer key (trade, day, place among the rows of that day), leaves out the
events at or before `after`, and builds the Arrow table that
`mirvon.price_portfolio` takes: `contract`, `track`, `time`, `op`,
`quantity`, `unit`.
"""

from __future__ import annotations

from typing import Any, Optional, TypeAlias

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from mirvon.arrays import Ints
from mirvon.products.terms import Terms
from mirvon.event_input import Dictionary

_MS_PER_DAY = 86_400_000
OPS = ["+", ">", "<"]
#: Codes into a list of names (each column keeps its own integer width).
Codes: TypeAlias = npt.NDArray[np.integer[Any]]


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
        quantity: "np.ndarray | float",
        unit: "np.ndarray | int",
    ) -> None:
        """Rows of trades `trade` on days `day` (datetime64[D]).

        Rows of one trade and day are ordered by `place` (0 to 15); the engine
        applies them from the last up. `op` indexes `OPS`, `unit` indexes the
        unit names, `track` the track names.
        """
        size = len(trade)
        self._blocks.append(
            (
                trade,
                day.view(np.int64),
                np.full(size, place * 128 + track, dtype=np.int16),
                np.broadcast_to(np.asarray(op, dtype=np.int8), size),
                np.broadcast_to(np.asarray(quantity, dtype=np.float64), size),
                np.broadcast_to(np.asarray(unit, dtype=np.int32), size),
            )
        )

    def table(self, after: Optional[int]) -> pa.Table:
        """The book: rows of each contract together, in time order, those after `after` (ms) only."""
        trade, day, place_track, op, quantity, unit = (np.concatenate(part) for part in zip(*self._blocks))
        if after is not None:
            keep = day * _MS_PER_DAY > after
            trade, day, place_track, op, quantity, unit = (
                a[keep] for a in (trade, day, place_track, op, quantity, unit)
            )
        # Days fit 24 bits either side of 1970 and places 4 bits; blocks come
        # sorted, so the stable sort merges runs.
        key = ((trade << 25) + (day + (1 << 24))) * 16 + (place_track >> 7)
        order = np.argsort(key, kind="stable")
        return pa.table(
            {
                "contract": self.terms.contract.take(pa.array(trade[order])),
                "track": _dictionary(_sorted(place_track & 127, order), self.tracks),
                "time": pa.array(day[order] * _MS_PER_DAY, pa.timestamp("ms", tz="UTC")),
                "op": _dictionary(_sorted(op, order), OPS),
                "quantity": pa.array(quantity[order], pa.float64()),
                "unit": _dictionary(_sorted(unit, order), self.units),
            }
        )


def _sorted(codes: Codes, order: Ints) -> Codes:
    """`codes[order]`, without the gather when every code is the same (a book's one track or op)."""
    if len(codes) and codes.min() == codes.max():
        return np.full(len(codes), codes[0], dtype=codes.dtype)
    return codes[order]


def _dictionary(codes: Codes, names: list[str]) -> Dictionary:
    return pa.DictionaryArray.from_arrays(codes, pa.array(names, pa.string()))
