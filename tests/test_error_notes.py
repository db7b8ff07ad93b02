"""Engine errors through the front door keep their type and text and gain
notes: the event's row, track name and ISO time, and a hint for the common
mistakes."""

import datetime as dt

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import _mirvon
import mirvon
from conftest import YEAR

T0 = 1_704_067_200_000  # 2024-01-01T00:00:00Z


def dataset(**changes):
    return {"BASE": "USD", "ASSETS": {"USD": ("ZERO_RATES", np.array([[0.0, 0.05], [10.0, 0.05]]))}, "PRICING_TS": T0, **changes}


CURVE = np.array([[0.0, 0.05], [10.0, 0.05]])
BS = {"FD": {"N_X": 50, "MAX_X": 1.0, "TIMESTEP": 0.1}, "BS": {"VOL": 0.05, "ASSET": "USD"}}


@pytest.mark.parametrize(
    "rows, data, model, notes",
    [
        (
            [("bond", T0 + YEAR, "+", 1.0, "USD"), ("bond", T0 + YEAR, "buy", 1.0, "USD")],
            dataset(),
            "fixed",
            [
                "at row 1: track 'bond', time 2024-12-31T00:00:00.000+00:00",
                "hint: 'buy' is not an op; ops are '+' (add), '>' (keep the larger), '<' (keep the smaller) "
                "or the name of a condition in expressions",
            ],
        ),
        (
            [("bond", (T0 + YEAR) // 1000, "+", 1.0, "USD"), ("bond", (T0 + 2 * YEAR) // 1000, "+", 1.0, "USD")],
            dataset(),
            "fixed",
            [
                "at row 0: track 'bond', time 1970-01-21T02:06:43.200+00:00",
                "hint: the event times look like seconds (1767139200 as milliseconds is 1970-01-21T10:52:19.200+00:00, "
                "as seconds 2025-12-31T00:00:00.000+00:00); give milliseconds (x1000), datetimes or a timestamp column",
            ],
        ),
        (
            [("bond", T0 + YEAR, "+", 1.0, "USD")],
            dataset(PRICING_TS=T0 // 1000),
            "fixed",
            [
                "hint: PRICING_TS looks like seconds (1704067200 as milliseconds is 1970-01-20T17:21:07.200+00:00, "
                "as seconds 2024-01-01T00:00:00.000+00:00); give milliseconds (x1000) or a datetime",
                "hint: extend the curve of 'USD' (ends at 10) to at least 54.9816 years after PRICING_TS, "
                "2024-12-31T00:00:00.000+00:00",
            ],
        ),
        (
            [("bond", T0 + 20 * YEAR, "+", 1.0, "USD")],
            dataset(**BS),
            "blackscholes",
            ["hint: extend the curve of 'USD' (ends at 10) to at least 20 years after PRICING_TS, 2043-12-27T00:00:00.000+00:00"],
        ),
        (
            [("bond", T0 + YEAR, "+", 1.0, "USD")],
            dataset(ASSETS={"USD": ["ZERO_RATES", CURVE]}),
            "fixed",
            [
                "hint: ASSETS 'USD' holds a list; give each asset as a tuple (type, 2-d float64 NumPy array), "
                "e.g. ('ZERO_RATES', np.array([[0.0, 0.05], [30.0, 0.05]]))"
            ],
        ),
        (
            [("bond", T0 + YEAR, "+", 1.0, "USD")],
            dataset(ASSETS={"USD": ("ZERO_RATES", CURVE.tolist())}),
            "fixed",
            ["hint: ASSETS 'USD' holds a list"],
        ),
        (
            [("bond", T0 + YEAR, "+", 1.0, "XYZ")],
            dataset(),
            "fixed",
            ["at row 0: track 'bond', time 2024-12-31T00:00:00.000+00:00"],  # no hint: the unit is meant as an asset
        ),
    ],
    ids=["op as asset", "times in seconds", "PRICING_TS in seconds", "short curve", "entry as list", "curve as list", "plain"],
)
def test_engine_errors_keep_type_and_text_and_gain_notes(rows, data, model, notes):
    with pytest.raises(RuntimeError) as direct:
        getattr(_mirvon, {"fixed": "fixed_price", "blackscholes": "fd_blackscholes_price"}[model])(
            mirvon.events(rows), mirvon.Stats(), data, {}
        )
    with pytest.raises(RuntimeError) as front:
        mirvon.price(rows, data, model)
    assert str(front.value) == str(direct.value)
    got = getattr(front.value, "__notes__", [])
    for note in notes:
        assert any(n.startswith(note) for n in got), got
    assert len(got) == len(notes)


def test_a_condition_named_in_expressions_gets_no_op_hint():
    rows = [("bond", T0 + YEAR, "cond", 1.0, "USD")]
    expressions = {"cond": {"type": "phrase", "fn": lambda x: [1 / 0], "inp": ["USD"]}}
    with pytest.raises(RuntimeError) as caught:
        mirvon.price(rows, dataset(), "fixed", expressions=expressions)
    assert not any("is not an op" in note for note in caught.value.__notes__)


def test_backtest_errors_gain_notes():
    rows = [("trade", T0, "+", 1.0, "STOCK"), ("trade", T0 + YEAR, "+", 1.0, "ratio")]
    expressions = {"ratio": {"type": "phrase", "fn": lambda x: [1 / 0], "inp": ["STOCK"]}}

    class Prices:
        def get_value(self, name, time):
            return 10.0

    with pytest.raises(RuntimeError, match="ZeroDivisionError") as caught:
        mirvon.backtest(rows, Prices(), base="USD", expressions=expressions)
    assert caught.value.__notes__ == ["at row 1: track 'trade', time 2024-12-31T00:00:00.000+00:00"]


def test_portfolio_error_column_keeps_type_and_text_only():
    rows = [("bond", T0 + YEAR, "buy", 1.0, "USD")]
    table = pa.table(
        {
            "contract": [1],
            "track": ["bond"],
            "time": pa.array([T0 + YEAR], pa.timestamp("ms", tz="UTC")),
            "op": ["buy"],
            "quantity": [1.0],
            "unit": ["USD"],
        }
    )
    with pytest.raises(RuntimeError) as caught:
        mirvon.price(rows, dataset(), "fixed")
    error = mirvon.price_portfolio(table, dataset(), "fixed", workers=1).prices.column("error")[0].as_py()
    assert error == f"RuntimeError: {caught.value}"


@pytest.mark.parametrize(
    "pricing_ts",
    [
        dt.datetime(2024, 1, 1),
        dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc),
        dt.date(2024, 1, 1),
        np.datetime64("2024-01-01T00:00:00.000"),
        pd.Timestamp("2024-01-01", tz="UTC"),
    ],
    ids=["naive datetime", "aware datetime", "date", "numpy", "pandas"],
)
def test_pricing_ts_may_be_a_datetime(pricing_ts):
    rows = [("bond", T0 + YEAR, "+", 1.0, "USD")]
    data = dataset(PRICING_TS=pricing_ts)
    for model, sections in (("fixed", {}), ("blackscholes", BS)):
        expected = mirvon.price(rows, dataset(**sections), model).price
        assert mirvon.price(rows, dict(data, **sections), model).price == expected
    assert data["PRICING_TS"] is pricing_ts  # the caller's dict is left alone
