"""Sensitivities read off a grid run's present values around the centre node.

The engine's grid (`mirvon.grid_nodes`) gives the spacing dx of its nodes in
the grid variable x, the centre node where the price is read and, on the
Black-Scholes grid, the spot S0 there. Central differences give V_x and V_xx
at the centre:

- Black-Scholes, x = ln S: dV/dS = V_x / S and d2V/dS2 = (V_xx - V_x) / S^2
  at the spot S0;
- Hull-White, x = r - phi(t): dV/dr = V_x and d2V/dr2 = V_xx, the short rate
  moving with x.

Theta, the price's change per year as the valuation time moves forward with
the grid variable held, is the pricing equation solved for V_t at the centre
node (dV/dt = -L V): Black-Scholes r V - sigma^2/2 V_xx - (mu - sigma^2/2) V_x,
Hull-White phi(0) V - sigma^2/2 V_xx, with today's instantaneous rates. It
holds where no event falls on the valuation time itself.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

from mirvon.grid_nodes import grid_nodes


def centre_derivatives(model: str, pv_vec: Optional[np.ndarray], dataset: dict[str, Any]) -> tuple[float, float, float, float, float]:
    """(V, V_x, V_xx, first and second derivative in the grid's quantity) at the centre node."""
    if pv_vec is None:
        raise ValueError("greeks need the grid's PV_VEC")
    nodes = grid_nodes(model, dataset)
    if pv_vec.size != nodes.x.size:
        raise ValueError(f"a PV_VEC of {pv_vec.size} values is not one of this grid's {nodes.x.size} nodes")
    dx = nodes.spacing
    up, mid, down = (float(v) for v in pv_vec[nodes.centre - 1 : nodes.centre + 2])
    v_x = (up - down) / (2.0 * dx)
    v_xx = (up - 2.0 * mid + down) / (dx * dx)
    if nodes.spot is None:
        return mid, v_x, v_xx, v_x, v_xx
    spot = nodes.spot
    return mid, v_x, v_xx, v_x / spot, (v_xx - v_x) / (spot * spot)


def grid_greeks(model: str, pv_vec: Optional[np.ndarray], dataset: dict[str, Any]) -> tuple[float, Optional[float]]:
    """(delta, gamma) of a grid run from its PV_VEC; gamma is None for Hull-White."""
    _, _, _, delta, gamma = centre_derivatives(model, pv_vec, dataset)
    return delta, (None if model == "hullwhite" else gamma)


def _rate_today(description: Any) -> float:
    """The slope of a curve's log-value just after the valuation time: its instantaneous rate there."""
    kind, points = description[0], np.asarray(description[1], dtype=np.float64)
    times = points[:, 0]
    logs = times * points[:, 1] if kind == "ZERO_RATES" else np.log(points[:, 1])
    if times[0] > 0.0:
        return float(logs[0] / times[0])  # the first piece runs through the origin
    later = np.nonzero(times > 0.0)[0]
    if later.size == 0:
        return float("nan")
    i = int(later[0])
    return float((logs[i] - logs[i - 1]) / (times[i] - times[i - 1]))


def grid_theta(model: str, pv_vec: Optional[np.ndarray], dataset: dict[str, Any]) -> float:
    """dV/dt at the valuation time, the grid variable held, from the pricing equation."""
    value, v_x, v_xx, _, _ = centre_derivatives(model, pv_vec, dataset)
    assets = dataset["ASSETS"]
    r = _rate_today(assets[dataset["BASE"]])
    if model == "hullwhite":
        sigma = float(dataset["HW"]["VOL"])
        return r * value - 0.5 * sigma * sigma * v_xx
    sigma = float(dataset["BS"]["VOL"])
    mu = _rate_today(assets[dataset["BS"]["ASSET"]])
    return r * value - 0.5 * sigma * sigma * v_xx - (mu - 0.5 * sigma * sigma) * v_x


__all__ = ["centre_derivatives", "grid_greeks", "grid_theta"]
