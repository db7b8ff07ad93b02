"""The grid a grid model builds from a dataset, read from the engine that prices on it.

The Greeks and the centre node's cashflows and choices are read off a run's
per-node vectors; the nodes, their spacing, the centre and the spot come
from the engine's own grid, so that the package never derives them again.
"""

from __future__ import annotations

from typing import Any, NamedTuple, Optional

import _mirvon
from mirvon.arrays import Floats


class GridNodes(NamedTuple):
    #: The grid variable at each node, node 0 highest: ln S on the Black-Scholes grid, r - phi on the Hull-White grid.
    x: Floats
    #: The distance between neighbouring nodes, as the engine's steps use it.
    spacing: float
    #: The index of the centre node, where the engine reads the price.
    centre: int
    #: Black-Scholes: the model's value of its asset at the centre node; None on the Hull-White grid.
    spot: Optional[float]


def grid_nodes(model: str, dataset: Any) -> GridNodes:
    """The grid `model` ("blackscholes" or "hullwhite") builds from `dataset`; the engine's errors for a bad one."""
    return GridNodes(*_mirvon.__grid_nodes(model, dataset))


__all__ = ["GridNodes", "grid_nodes"]
