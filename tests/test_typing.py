"""Type checkers catch a mistyped model or statistic name before anything runs."""

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy", reason="needs mypy (the test extra)")

SCRIPT = textwrap.dedent(
    """\
    import mirvon

    rows = [("bond", 31_536_000_000, "+", 100.0, "USD")]
    ds = {"BASE": "USD", "ASSETS": {}, "PRICING_TS": 0}
    mirvon.price(rows, ds, "fixed", statistics=["CASHFLOW"])
    mirvon.price(rows, ds, "fixd")
    mirvon.price(rows, ds, "fixed", statistics="CASHFLOW")
    result = mirvon.price(rows, ds, "blackscholes")
    price: float = result.price
    grid: mirvon.Grid | None = result.grid
    mirvon.price_portfolio(rows, ds, "hullwhite", statistics=["PV_VEC"])
    version: str = mirvon.__version__
    """
)


def test_mypy_flags_the_planted_mistakes_and_nothing_else(tmp_path):
    script = tmp_path / "mistakes.py"
    script.write_text(SCRIPT)
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(script)],
        capture_output=True,
        text=True,
    )
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    flagged = {int(line.split(":")[1]) for line in errors}
    # Line 6: the model "fixd"; line 7: a str where a collection of names goes;
    # line 11: a portfolio returns no PV_VEC table.
    assert flagged == {6, 7, 11}, run.stdout
    assert "'fixd'" in errors[0]
