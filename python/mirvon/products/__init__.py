"""Contracts from trade terms: whole books of bonds, swaps, options, callable bonds and swaptions as events tables.

Each builder takes a table of terms (one row per trade, a `contract` column)
and returns the events of every trade in one table with that `contract`
column, ready for `mirvon.price_portfolio`. Schedules, business days and day
counts are computed over whole columns with NumPy, never trade by trade.
`zero_curve` bootstraps a discount curve from market quotes into the
dataset's "ZERO_RATES" form.
"""

from mirvon.products.bonds import fixed_rate_bonds
from mirvon.products.callable_bonds import callable_bonds
from mirvon.products.curves import zero_curve
from mirvon.products.options import options
from mirvon.products.swaps import swaps
from mirvon.products.swaptions import bermudan_swaptions

__all__ = ["bermudan_swaptions", "callable_bonds", "fixed_rate_bonds", "options", "swaps", "zero_curve"]
