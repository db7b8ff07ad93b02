"""Pricing and backtesting engine for contracts given as Arrow event tables.

Every function takes the contract as an events record batch (build one with
`mirvon.timetable.events_batch`) and holds no state between calls. The engines
run without the interpreter lock, taking it only to call back into Python, so
other Python threads run meanwhile and calls from several threads run side by
side; `price_book` prices many contracts at once on native threads. Engine errors are raised as RuntimeError with a layered
message; argument errors as TypeError; internal aborts as an exception class
derived from BaseException (the module's ``__engine_abort``).
"""

from typing import Any, Callable, Literal, Mapping, Optional, Protocol, Sequence

import pyarrow

# Names for type checkers only (the module has no such attributes).
#: The pricing models, by the names the package and the book entry use.
_Model = Literal["fixed", "mc", "blackscholes", "hullwhite"]
#: The statistics handed to ``py_state.set_stat``, as "FLAGS" selects them.
_Statistic = Literal["PV_VEC", "CHOICES", "CASHFLOW"]

# What the package reads of the engine, kept out of the module's public names.
#: Each statistic's bit of a section's "FLAGS" (read-only).
__statistic_flags: Mapping[_Statistic, int]
#: The dataset section of each model, the one that holds its "FLAGS" (read-only).
__model_sections: Mapping[_Model, str]
#: Milliseconds in the engine's 365-day year: year fractions are times over this.
__ms_per_year: int
#: The engine stopped on a broken invariant: derived from BaseException, named EngineAbort.
__engine_abort: type[BaseException]
#: (nodes, spacing, centre, spot) of the grid a grid model builds from a dataset: the grid variable at
#: each node (node 0 highest), the spacing the steps use, the centre node's index (where the price is
#: read) and the model's value of its asset there (None on the Hull-White grid).
def __grid_nodes(model: str, dataset: dict[str, Any]) -> tuple[Any, float, int, Optional[float]]: ...

class _ArrowArrayExportable(Protocol):
    """A producer of the Arrow PyCapsule interface: a pyarrow.RecordBatch (pyarrow >= 14),
    or a polars, arro3, nanoarrow or duckdb object exporting a struct array of the
    five event columns."""

    def __arrow_c_array__(self, requested_schema: Any = ..., /) -> tuple[object, object]: ...

_EventsBatch = _ArrowArrayExportable

def mc_price(events_rb: _EventsBatch, py_state: Any, dataset: dict[str, Any], expressions: dict[str, Any]) -> float:
    """Monte Carlo price: the mean over paths of track 0's present value.

    `py_state` is the model: advance(t) -> step discount (array, float or None),
    get_value(name) -> 1-d float64 array per path or None, and set_stat(name, value).
    Reads "BASE", "ASSETS", "MC" ("PATHS", "SEED", "FLAGS", the optional
    "REGRESSORS" and "DEGREE") and "PRICING_TS". With "REGRESSORS", ">" and "<"
    events decide on a least-squares fit of the continuation on them instead
    of on each path's own future.
    """

def fixed_price(events_rb: _EventsBatch, py_state: Any, dataset: dict[str, Any], expressions: dict[str, Any]) -> float:
    """Deterministic price on one path: base-curve discounting, assets at their forwards.

    Reads "BASE", "ASSETS", "PRICING_TS" and the optional "FIXED" ("FLAGS").
    """

def fd_hullwhite_price(
    events_rb: _EventsBatch, py_state: Any, dataset: dict[str, Any], expressions: dict[str, Any]
) -> float:
    """Crank-Nicolson grid price under a one-factor Hull-White short rate (centre node).

    Reads "BASE", "ASSETS", "FD" ("N_X", "MAX_X", "TIMESTEP", "FLAGS", optional "RANNACHER"),
    "PRICING_TS" and "HW" ("MEANREV", "VOL", optional "PHI": "start" or "average").
    """

def fd_blackscholes_price(
    events_rb: _EventsBatch, py_state: Any, dataset: dict[str, Any], expressions: dict[str, Any]
) -> float:
    """Crank-Nicolson grid price under Black-Scholes dynamics of one asset (centre node).

    Reads "BASE", "ASSETS", "FD" ("N_X", "MAX_X", "TIMESTEP", "FLAGS", optional "RANNACHER"),
    "PRICING_TS" and "BS" ("VOL", "ASSET").
    """

def backtest_csv(events_rb: _EventsBatch, py_state: Any, _filename: str, base: str, expressions: dict[str, Any]) -> None:
    """Replay over a constant source: `base` is worth 1, every other asset 100.

    `_filename` is not used and no file is read. The cashflows reach
    py_state.set_stat("CASHFLOW", {track: pyarrow.RecordBatch(index, value)}).
    """

def backtest_py(events_rb: _EventsBatch, py_state: Any, expressions: dict[str, Any], base: str) -> None:
    """Replay over py_state.get_value(name, time_ms) -> float; `base` is worth 1.

    The cashflows reach py_state.set_stat("CASHFLOW", {track: pyarrow.RecordBatch(index, value)}).
    """

def backtest_series(
    events_rb: _EventsBatch, py_state: Any, expressions: dict[str, Any], base: str, series: dict[str, tuple[Any, Any]]
) -> None:
    """As backtest_py, reading an asset's value at a time that series[name] lists from the arrays.

    `series` maps an asset's name to (times, values): contiguous 1-D NumPy
    arrays, int64 milliseconds strictly increasing and float64, of one length.
    Every other value is asked of py_state.get_value(name, time_ms).
    """

def price_book(
    events_rb: _EventsBatch,
    offsets: Any,
    dataset: dict[str, Any],
    expressions: dict[str, Any],
    model: _Model,
    *,
    priced_track: Optional[int] = None,
    errors: Optional[Sequence[Optional[str]]] = None,
    flags: int = 0,
    threads: Optional[int] = None,
    progress: Optional[Callable[[int], Any]] = None,
    sensitivities: bool = False,
) -> tuple[Any, ...]:
    """Prices every contract of a book in one call on native threads.

    Contract g is rows offsets[g]:offsets[g + 1] of `events_rb` (`offsets`: a 1-D
    int64 array of n + 1 values from 0 to the batch's rows, non-decreasing). Its
    tracks and units are numbered within its own rows by first appearance, with
    `priced_track` (a key of the "track" dictionary) as track 0 when given.
    `model`: "fixed", "blackscholes" or "hullwhite". `errors`: None, or one None
    or str per contract; a str is that contract's error and it is not priced.
    `flags`: 2 records "CHOICES", 8 "CASHFLOW"; the dataset's own "FLAGS" are
    not read. `threads`: default the cores this process may use. `progress`:
    called on the calling thread with the contracts finished, a few times a
    second and once at the end; what it raises stops the call.

    Returns (prices, cashflows, choices): prices has "price" (float64, null on
    failure) and "error" (utf8: f"{type(e).__name__}: {e}" of what the
    single-contract function raises on that contract's rows alone); the
    statistics (None unless asked for) have "contract", "row", "track" (the
    book's key) and "value", sorted by contract, row and track.

    `sensitivities=True` ("fixed" only) adds a fourth item, (derivatives,
    nodes): `nodes` lists every node of the market data ("asset", "quantity"
    "zero_rate" or "forward", "node" time), assets by name; `derivatives` has
    "contract", "node" (a row of `nodes`) and "value", the exact derivative of
    the contract's price per unit of the node's quoted value, for every node of
    every curve the contract reads, by contract. A contract with a phrase,
    snap or snapper fails, its error naming it.
    """
