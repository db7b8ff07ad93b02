"""What makes rows one contract: their ids compared as values.

Float ids need care before they are grouped. -0.0 and 0.0 are the same
number but differ bit for bit, so a grouping by bits would make them two
contracts: -0.0 is read as 0.0. NaN is equal to no value, not even to
itself, so it names no contract: NaN ids are refused, naming their rows,
rather than merged into one made-up contract.
"""

from __future__ import annotations

import pyarrow as pa
import pyarrow.compute as pc

from mirvon.event_input import Array

#: How many rows with a NaN id the error lists.
ROWS_SHOWN = 5


def comparable(ids: Array) -> Array:
    """`ids` (one per row, any type) as values that are equal exactly when the rows are one contract."""
    if not pa.types.is_floating(ids.type):
        return ids
    ids = pc.cast(ids, pa.float64())  # exact for every float width; half floats have no kernels of their own
    nan_rows = pc.indices_nonzero(pc.is_nan(ids).fill_null(False))
    if len(nan_rows):
        shown = ", ".join(map(str, nan_rows[:ROWS_SHOWN].to_pylist()))
        more = f" and {len(nan_rows) - ROWS_SHOWN} more" if len(nan_rows) > ROWS_SHOWN else ""
        raise ValueError(f"contract ids must not be NaN, which names no contract: rows {shown}{more}")
    # Adding +0.0 turns -0.0 into 0.0 and leaves every other value as it is.
    return pc.add(ids, 0.0)


__all__ = ["comparable"]
