"""Events of many trades, gathered as flat NumPy columns and turned into one book table.

Builders add blocks of rows (each block ordered by trade and then time), and
`EventRows.table` leaves out the events at or before `after`, sorts the
blocks into contract order with one stable sort of an integer key (trade,
day, place among the rows of that day; a single block is in that order
already), and builds the Arrow table that `mirvon.price_portfolio` takes:
`contract`, `track`, `time`, `op`, `quantity`, `unit`. A column that holds
one value for a whole block stays that one value until the table is built.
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
        self._blocks: list[tuple[Ints, Ints, np.ndarray, np.ndarray, np.ndarray, np.ndarray]] = []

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
        """Rows of trades `trade` on days `day` (datetime64[D]), ordered by trade and then day.

        Rows of one trade and day are ordered by `place` (0 to 15); the engine
        applies them from the last up. `op` indexes `OPS`, `unit` indexes the
        unit names, `track` the track names; each is one value for every row
        or one per row.
        """
        self._blocks.append(
            (
                trade,
                day.view(np.int64),
                np.asarray(place * 128 + track, dtype=np.int16),
                np.asarray(op, dtype=np.int8),
                np.asarray(quantity, dtype=np.float64),
                np.asarray(unit, dtype=np.int32),
            )
        )

    def table(self, after: Optional[int]) -> pa.Table:
        """The book: rows of each contract together, in time order, those after `after` (ms) only."""
        sizes = [len(block[0]) for block in self._blocks]
        trade, day, place_track, op, quantity, unit = (_joined(parts, sizes) for parts in zip(*self._blocks))
        if after is not None:
            keep = day > after // _MS_PER_DAY
            if not keep.all():
                trade, day, place_track, op, quantity, unit = (
                    a[keep] if a.ndim else a for a in (trade, day, place_track, op, quantity, unit)
                )
        if len(self._blocks) > 1:
            # Days fit 24 bits either side of 1970 and places 4 bits; blocks come
            # sorted, so the stable sort merges runs.
            key = ((trade << 25) + (day + (1 << 24))) * 16 + (place_track >> 7)
            order = np.argsort(key, kind="stable")
            trade, day, place_track, op, quantity, unit = (
                a[order] if a.ndim else a for a in (trade, day, place_track, op, quantity, unit)
            )
        size = len(trade)
        return pa.table(
            {
                "contract": self.terms.contract.take(pa.array(trade)),
                "track": _dictionary(_each_row(place_track & 127, size), self.tracks),
                "time": pa.array(day * _MS_PER_DAY, pa.timestamp("ms", tz="UTC")),
                "op": _dictionary(_each_row(op, size), OPS),
                "quantity": pa.array(_each_row(quantity, size), pa.float64()),
                "unit": _dictionary(_each_row(unit, size), self.units),
            }
        )


def per_row(values: np.ndarray, trade: Ints) -> np.ndarray:
    """Each row's value of its trade, `values[trade]`; the one value itself when all trades share it."""
    if len(values) and values.min() == values.max():
        return np.asarray(values[0])
    return values[trade]


def _joined(parts: tuple[np.ndarray, ...], sizes: list[int]) -> np.ndarray:
    """One column of the blocks' parts, each a column or one value for its block; one value if all blocks share one."""
    if all(p.ndim == 0 for p in parts) and all(p == parts[0] for p in parts):
        return parts[0]
    if len(parts) == 1:
        return parts[0]
    return np.concatenate([np.broadcast_to(p, n) for p, n in zip(parts, sizes)])


def _each_row(column: np.ndarray, size: int) -> np.ndarray:
    return np.full(size, column, dtype=column.dtype) if column.ndim == 0 else column


def _dictionary(codes: Codes, names: list[str]) -> Dictionary:
    return pa.DictionaryArray.from_arrays(codes, pa.array(names, pa.string()))
