"""NumPy array types by element type, as the package's annotations name them."""

from __future__ import annotations

from typing import TypeAlias

import numpy as np
import numpy.typing as npt

Floats: TypeAlias = npt.NDArray[np.float64]
Ints: TypeAlias = npt.NDArray[np.int64]
Bools: TypeAlias = npt.NDArray[np.bool_]
#: Calendar dates, datetime64[D] (the unit is not part of NumPy's static type).
Dates: TypeAlias = npt.NDArray[np.datetime64]
