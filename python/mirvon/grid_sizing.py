"""Grids sized for the user: "N_X", "MAX_X" and "TIMESTEP" from the volatility, the contract's length and an accuracy.

A dataset without an "FD" section asks for this. The grid is centred where
the engine centres it (ln S0, or r − φ = 0) and must reach the distribution
of its variable at the last event; its spacing and its step are set in
proportion to that distribution's width and to the contract's length, so the
relative error of a price comes out about the same at every volatility and
maturity. The proportions were measured on European and American puts struck
at the forward (volatility 0.05 to 1.5, 0.1 to 30 years) and on Hull-White
bond options struck at the forward (σ 0.005 to 0.02, a 0.03 to 0.3, up to
30 years): at the default accuracy 1e-4 the worst relative error is a few
times 1e-5. Errors fall with
the square of the spacing and of the step, so both shrink with the square
root of `accuracy`.

The grid also turns on, for Hull-White, φ averaged over each step ("PHI":
"average"), and the engine's damped first steps after every event
("RANNACHER"), which keep a kinked payoff from ringing under large steps, where
they are few: they are first order in time, so on a contract with an event
at most steps (an American put exercised daily) they would cost more accuracy
than they give, and its value is smooth at the exercise boundary anyway.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Optional

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _mirvon
from mirvon.grid_guards import GRID_VARIABLES, deviation, number
from mirvon.result import Stats
from mirvon.event_input import events as read_events
from mirvon.event_input import MS_PER_YEAR

DEFAULT_ACCURACY = 1e-4
#: Nodes per standard deviation of the grid variable, and steps over the contract, at the default accuracy.
#: Hull-White takes more steps: its discounting moves with the curve along each step.
NODES_PER_DEVIATION = 60.0
STEPS = {"blackscholes": 200.0, "hullwhite": 400.0}
#: Hull-White steps per year of mean reversion (a·T): the rates' pull changes over 1/a, and a step must
#: stay short beside it.
STEPS_PER_MEAN_REVERSION = 100.0
#: Implicit half-step pairs after each event: enough to smooth a kink, short enough to stay second order.
RANNACHER_STEPS = 1
#: Damped steps are taken when there is at most one event time per this many steps.
STEPS_PER_DAMPED_EVENT = 10
#: The length assumed for a contract whose events all lie at "PRICING_TS": the grid still needs a width.
SHORTEST_YEARS = 1.0 / 365.0


@dataclasses.dataclass(frozen=True)
class Grid:
    """The grid a run used: the "FD" keys, the opt-ins, and whether mirvon chose them."""

    n_x: int
    max_x: float
    timestep: float
    #: Pairs of implicit half steps after each event ("RANNACHER"); None when not set.
    rannacher: Optional[int] = None
    #: How φ is taken over a Hull-White step ("PHI"); None when not set or not Hull-White.
    phi: Optional[str] = None
    #: True when the dataset had no "FD" section and these values were chosen for it.
    sized: bool = False

    def applied_to(self, dataset: dict[str, Any], model: str) -> dict[str, Any]:
        """A copy of `dataset` whose sections carry this grid (other keys of "FD", as "FLAGS", are kept)."""
        grid: dict[str, Any] = {"N_X": self.n_x, "MAX_X": self.max_x, "TIMESTEP": self.timestep}
        if self.rannacher is not None:
            grid["RANNACHER"] = self.rannacher
        section = dataset.get("FD")
        copy = {**dataset, "FD": {**(section if isinstance(section, dict) else {}), **grid}}
        if self.phi is not None and model == "hullwhite":
            copy["HW"] = {**dataset["HW"], "PHI": self.phi}
        return copy


def given_grid(dataset: dict[str, Any], model: str) -> Optional[Grid]:
    """The grid a dataset's own "FD" section asks for, or None when it is not readable (the engine names why)."""
    section = dataset.get("FD")
    n_x, max_x, timestep = (number(section, key) for key in ("N_X", "MAX_X", "TIMESTEP"))
    if n_x is None or max_x is None or timestep is None or not isinstance(section, dict):
        return None
    rannacher = section.get("RANNACHER")
    hull_white = dataset.get("HW")
    phi = hull_white.get("PHI") if model == "hullwhite" and isinstance(hull_white, dict) else None
    return Grid(
        int(n_x),
        max_x,
        timestep,
        rannacher if isinstance(rannacher, int) else None,
        phi if isinstance(phi, str) else None,
    )


def _years(batch: pa.RecordBatch, pricing_ts: int) -> float:
    last = pc.max(batch.column("time").cast(pa.int64())).as_py()
    years = 0.0 if last is None else (last - pricing_ts) / MS_PER_YEAR
    return max(years, SHORTEST_YEARS)


def _log_drift(dataset: dict[str, Any], years: float) -> float:
    """ln(F(T) / S0) of the Black-Scholes asset, from the engine's own market data; 0 when it cannot be valued.

    The grid is centred on ln S0 but the distribution at T is centred on
    ln F(T) − σ²T/2: at a low volatility over many years the forward's drift
    alone can be several standard deviations.
    """
    pricing_ts = dataset["PRICING_TS"]
    asset = dataset["BS"].get("ASSET")
    base = dataset.get("BASE")
    end = pricing_ts + round(years * MS_PER_YEAR)

    def fixed(time: int, unit: Any) -> float:
        return _mirvon.fixed_price(read_events([("value", time, "+", 1.0, unit)]), Stats(), dataset, {})

    try:
        return math.log(fixed(end, asset) / fixed(end, base) / fixed(pricing_ts, asset))
    except Exception:
        return 0.0  # the run itself reports what is wrong with the market data


def check_accuracy(accuracy: float) -> None:
    if isinstance(accuracy, bool) or not isinstance(accuracy, (int, float)) or not 0.0 < accuracy < 1.0:
        raise ValueError(f"accuracy must be a relative error between 0 and 1, such as 1e-4, not {accuracy!r}")


def sized_grid(
    dataset: dict[str, Any], model: str, years: float, accuracy: float = DEFAULT_ACCURACY, event_times: int = 1
) -> Optional[Grid]:
    """The grid for a contract of `years` with `event_times` distinct times, or None when the volatility is not readable."""
    check_accuracy(accuracy)
    spread = deviation(model, dataset, np.array([years]))
    if spread is None:
        return None
    width = float(spread[0])
    vol = abs(number(dataset[GRID_VARIABLES[model][0]], "VOL") or 0.0)
    if width == 0.0:
        # No diffusion (VOL 0): the grid still needs a spacing; it gets the
        # one it would have at a volatility of 0.01.
        width = 0.01 * math.sqrt(years)
    shift = abs(_log_drift(dataset, years) - 0.5 * vol * vol * years) if model == "blackscholes" else 0.0
    finer = math.sqrt(DEFAULT_ACCURACY / accuracy)
    # Beyond k standard deviations lies a share of about e^(−k²/2) of the
    # distribution: k is chosen so that share stays well below `accuracy`.
    deviations = max(4.0, math.sqrt(2.0 * math.log(1.0 / accuracy)) + 1.7)
    max_x = shift + deviations * width
    n_x = max(2, math.ceil(max_x / (width / (NODES_PER_DEVIATION * finer))))
    meanrev = abs(number(dataset.get("HW"), "MEANREV") or 0.0) if model == "hullwhite" else 0.0
    steps = max(10, math.ceil(finer * max(STEPS[model], STEPS_PER_MEAN_REVERSION * meanrev * years)))
    rannacher = RANNACHER_STEPS if event_times * STEPS_PER_DAMPED_EVENT <= steps else 0
    phi = "average" if model == "hullwhite" else None
    return Grid(n_x, max_x, years / steps, rannacher, phi, sized=True)


def grid_for(batch: pa.RecordBatch, dataset: dict[str, Any], model: str, accuracy: float = DEFAULT_ACCURACY) -> tuple[dict[str, Any], Optional[Grid]]:
    """(the dataset to run, the grid it holds) for one contract: sized when the dataset has no "FD" section."""
    if "FD" in dataset:
        return dataset, given_grid(dataset, model)
    pricing_ts = dataset.get("PRICING_TS")
    if isinstance(pricing_ts, bool) or not isinstance(pricing_ts, int) or not isinstance(dataset.get(GRID_VARIABLES[model][0]), dict):
        return dataset, None  # the engine names the missing or mistyped key
    event_times = pc.count_distinct(batch.column("time")).as_py()
    grid = sized_grid(dataset, model, _years(batch, pricing_ts), accuracy, event_times)
    return (dataset, None) if grid is None else (grid.applied_to(dataset, model), grid)


__all__ = ["DEFAULT_ACCURACY", "Grid", "check_accuracy", "given_grid", "grid_for", "sized_grid"]
