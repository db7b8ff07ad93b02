"""The risk factors of a dataset, and the dataset with one of them moved.

A factor is one number of the market data or of a model's section: a node of
a curve in "ASSETS" (its zero rate or its forward value), or a grid model's
"VOL" or "MEANREV". `Factor.moved` returns a copy of the dataset with that
number moved by a multiple of the factor's step; the caller's dataset, its
sections and its arrays are never changed.

Steps of the central differences:

- a "ZERO_RATES" node: 1e-5 (a tenth of a basis point);
- a "FORWARDS" node: 1e-5 times the node's value, which must be positive;
- "VOL" and "MEANREV": 1e-4.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Optional

import numpy as np

ZERO_RATE_STEP = 1e-5
RELATIVE_FORWARD_STEP = 1e-5
PARAMETER_STEP = 1e-4

#: The table's name of each kind of curve value.
CURVE_QUANTITIES = {"ZERO_RATES": "zero_rate", "FORWARDS": "forward"}

#: The grid models' parameters: (dataset section, key, the table's name).
MODEL_PARAMETERS = {
    "blackscholes": [("BS", "VOL", "vol")],
    "hullwhite": [("HW", "VOL", "vol"), ("HW", "MEANREV", "mean_reversion")],
}


@dataclasses.dataclass(frozen=True)
class Factor:
    """One number of a dataset that a sensitivity moves."""

    asset: str
    quantity: str
    #: The curve node's time (column 0 of its row); None for a model parameter.
    node: Optional[float]
    #: The step h of the central difference (P(x + h) - P(x - h)) / 2h.
    step: float
    #: Where the number lives: ("ASSETS", asset name, row) or (section, key).
    path: tuple[str, str, int] | tuple[str, str]

    def moved(self, dataset: dict[str, Any], steps: float) -> dict[str, Any]:
        """A copy of `dataset` with this factor moved by `steps` times its step."""
        shift = steps * self.step
        if len(self.path) == 3:
            _, name, row = self.path
            description = dataset["ASSETS"][name]
            values = np.array(description[1], dtype=np.float64, copy=True)
            values[row, 1] += shift
            if self.quantity == "forward" and not values[row, 1] > 0.0:
                raise ValueError(
                    f"moving the forward of {name!r} at node {self.node!r} by {shift!r} gives "
                    f"{values[row, 1]!r}, which is not a positive forward"
                )
            assets = {**dataset["ASSETS"], name: (description[0], values, *description[2:])}
            return {**dataset, "ASSETS": assets}
        section, key = self.path
        moved_section = {**dataset[section], key: float(dataset[section][key]) + shift}
        return {**dataset, section: moved_section}


def curve_factors(dataset: dict[str, Any]) -> list[Factor]:
    """Every node of every curve in "ASSETS", assets by name, nodes in the curve's order."""
    factors = []
    for name in sorted(dataset["ASSETS"]):
        description = dataset["ASSETS"][name]
        kind = description[0]
        if kind not in CURVE_QUANTITIES:
            raise ValueError(f"asset {name!r} has the curve type {kind!r}; sensitivities move 'ZERO_RATES' and 'FORWARDS' curves")
        points = np.asarray(description[1], dtype=np.float64)
        for row in range(points.shape[0]):
            time, value = float(points[row, 0]), float(points[row, 1])
            if kind == "ZERO_RATES":
                step = ZERO_RATE_STEP
            elif value > 0.0:
                step = RELATIVE_FORWARD_STEP * value
            else:
                raise ValueError(f"the forward of {name!r} at node {time!r} is {value!r}: no positive forward is left to move")
            factors.append(Factor(name, CURVE_QUANTITIES[kind], time, step, ("ASSETS", name, row)))
    return factors


def parameter_factors(dataset: dict[str, Any], model: str) -> list[Factor]:
    """The grid model's own parameters; the Black-Scholes asset or the base carries them."""
    factors = []
    for section, key, quantity in MODEL_PARAMETERS.get(model, []):
        asset = dataset[section]["ASSET"] if model == "blackscholes" else dataset["BASE"]
        factors.append(Factor(str(asset), quantity, None, PARAMETER_STEP, (section, key)))
    return factors


__all__ = ["CURVE_QUANTITIES", "Factor", "MODEL_PARAMETERS", "curve_factors", "parameter_factors"]
