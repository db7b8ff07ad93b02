"""A progress bar on stderr for work counted in contracts."""

from __future__ import annotations

import contextlib
import sys
from typing import Callable, Iterator, Optional


@contextlib.contextmanager
def progress_bar(total: int, shown: bool) -> Iterator[Optional[Callable[[int], None]]]:
    """A callback taking the number of contracts finished so far, or None when no bar is `shown`.

    The bar (tqdm) shows contracts done of `total`, the rate and the time
    left; it redraws at most a few times a second, however often it is told.
    """
    if not shown:
        yield None
        return
    from tqdm import tqdm

    with tqdm(total=total, unit="contract", file=sys.stderr, mininterval=0.25, smoothing=0.1) as bar:

        def report(done: int) -> None:
            bar.update(done - bar.n)

        yield report


__all__ = ["progress_bar"]
