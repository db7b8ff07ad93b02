"""backtest_series: a backtest that reads values resolved ahead of the run from
NumPy arrays, and asks the caller's get_value only for what they do not list."""

import numpy as np
import pytest

import _mirvon
from conftest import Recorder, events_batch

T = 1_700_000_000_000
MODEL_ERROR = "Error during model evaluation, caused by\nError at event:\n  "


class Source(Recorder):
    """Records every get_value call and answers from `values` (by name), 100.0 otherwise."""

    def __init__(self, values=None):
        super().__init__()
        self.values = values or {}
        self.calls = []

    def get_value(self, name, t):
        self.calls.append((name, t))
        return self.values.get(name, 100.0)


def series(**named):
    return {name: (np.array(times, np.int64), np.array(values, np.float64)) for name, (times, values) in named.items()}


def cashflows(state):
    return {track: dict(zip(rb.column("index").to_pylist(), rb.column("value").to_pylist()))
            for track, rb in state.get("CASHFLOW").items()}


def run(rows, resolved, state=None, expressions=None):
    state = Source() if state is None else state
    batch = events_batch(rows, tracks=("A", "B"))
    assert _mirvon.backtest_series(batch, state, expressions or {}, "USD", resolved) is None
    return state


def test_listed_values_are_read_without_get_value_and_the_rest_is_asked_for():
    rows = [
        ("A", T, "+", 2.0, "USD"),  # the base: 1, never asked for
        ("A", T + 10, "+", 3.0, "STOCK"),  # listed
        ("B", T + 10, "+", 1.0, "BOND"),  # no series for BOND
        ("A", T + 15, "+", 1.0, "STOCK"),  # STOCK, but at a time its series does not list
        ("B", T + 20, "+", -1.0, "STOCK"),  # listed, after a miss
        ("A", T + 20, "+", 4.0, "STOCK"),  # the same time again
    ]
    state = run(rows, series(STOCK=([T + 10, T + 20, T + 30], [7.5, 8.0, 9.0])), Source({"BOND": 2.0, "STOCK": 50.0}))
    assert state.calls == [("BOND", T + 10), ("STOCK", T + 15)]
    assert cashflows(state) == {0: {0: 2.0, 1: 22.5, 3: 50.0, 5: 32.0}, 1: {2: 2.0, 4: -8.0}}


def test_phrase_inputs_read_the_series_too():
    seen = []

    def double(inputs):
        seen.append(float(inputs[0][0]))
        return [2.0 * inputs[0]]

    expressions = {"twice": {"type": "phrase", "fn": double, "inp": ["STOCK"]}}
    state = run([("A", T + 5, "+", 1.0, "twice")], series(STOCK=([T + 5], [3.25])), expressions=expressions)
    assert state.calls == [] and seen == [3.25]
    assert cashflows(state) == {0: {0: 6.5}}


def test_a_failure_of_the_fallback_is_the_usual_event_error():
    class Raising(Recorder):
        def get_value(self, name, t):
            raise LookupError(f"no {name}")

    with pytest.raises(RuntimeError) as caught:
        run([("A", T, "+", 1.0, "STOCK"), ("A", T + 1, "+", 1.0, "GOLD")], series(STOCK=([T], [1.0])), Raising())
    assert str(caught.value).startswith(MODEL_ERROR + "#1: ")
    assert str(caught.value).endswith("Error in Python method 'get_value', caused by \nLookupError: no GOLD")


def test_random_contracts_give_the_cashflows_of_backtest_py_bit_for_bit():
    rng = np.random.default_rng(11)
    names = ["S0", "S1", "S2", "USD"]
    times = np.sort(rng.integers(0, 50, 400)) + T
    rows = [("A" if k % 3 else "B", int(t), "+", float(q), names[int(u)])
            for k, (t, q, u) in enumerate(zip(times, rng.standard_normal(400), rng.integers(0, 4, 400)))]
    value_of = {(name, int(t)): float(v) for name in names[:3] for t, v in zip(range(T, T + 50), rng.lognormal(size=50))}

    class Table(Source):
        def get_value(self, name, t):
            self.calls.append((name, t))
            return value_of[(name, t)]

    # Every other time of S0 and all of S1 listed; S2 always asked for.
    listed = series(S0=(np.arange(T, T + 50, 2), [value_of[("S0", t)] for t in range(T, T + 50, 2)]),
                    S1=(np.arange(T, T + 50), [value_of[("S1", t)] for t in range(T, T + 50)]))
    through_series = run(rows, listed, Table())
    through_python = Table()
    assert _mirvon.backtest_py(events_batch(rows, tracks=("A", "B")), through_python, {}, "USD") is None
    assert cashflows(through_series) == cashflows(through_python)
    assert {name for name, _ in through_series.calls} == {"S0", "S2"}


def test_many_assets_each_read_their_own_series():
    # Enough names that some share a start of probe in the name table; the
    # unlisted ones (names near the listed ones) must still reach get_value.
    listed = {f"S{k}": ([T + k], [float(k) + 0.5]) for k in range(300)}
    unlisted = [f"S{k}" for k in range(300, 340)] + ["S", "S00", "s1"]
    rows = [("A", T + k, "+", 1.0, f"S{k}") for k in range(300)]
    rows += [("B", T + 400, "+", 1.0, name) for name in unlisted]
    state = run(rows, series(**listed))
    assert state.calls == [(name, T + 400) for name in unlisted]
    assert cashflows(state) == {0: {k: k + 0.5 for k in range(300)}, 1: {300 + j: 100.0 for j in range(len(unlisted))}}


def test_the_arrays_are_read_in_place_and_kept_alive():
    times, values = np.array([T], np.int64), np.array([4.0])
    resolved = {"STOCK": (times, values)}
    state = run([("A", T, "+", 1.0, "STOCK")], resolved)
    assert state.calls == [] and cashflows(state) == {0: {0: 4.0}}


@pytest.mark.parametrize(
    "resolved, error, message",
    [
        ([], TypeError, r"backtest_series\(\) argument 'series' must be dict, not list"),
        ({1: (np.array([T]), np.array([1.0]))}, TypeError, r"'series': keys must be str, not int"),
        ({"S": [np.array([T]), np.array([1.0])]}, TypeError, r"'series'\['S'\] must be a tuple \(times, values\)"),
        ({"S": (np.array([T]),)}, TypeError, r"'series'\['S'\] must be a tuple"),
        ({"S": (np.array([5], np.int32), np.array([1.0]))}, TypeError, r"int64 and float64"),
        ({"S": (np.array([T]), np.array([1], np.int64))}, TypeError, r"int64 and float64"),
        ({"S": (np.array([T, T + 1]), np.array([1.0]))}, TypeError, r"of one length"),
        ({"S": (np.array([[T]]), np.array([[1.0]]))}, TypeError, r"1-D"),
        ({"S": (np.arange(T, T + 8)[::2], np.ones(4))}, TypeError, r"contiguous"),
        ({"S": (np.array([T], ">i8"), np.array([1.0]))}, TypeError, r"int64 and float64"),
        ({"S": (np.array([T + 1, T]), np.array([1.0, 2.0]))}, ValueError,
         r"'series'\['S'\]: times must be strictly increasing; position 1 is not"),
        ({"S": (np.array([T, T]), np.array([1.0, 2.0]))}, ValueError, r"strictly increasing"),
    ],
)
def test_bad_series_are_refused_before_the_run(resolved, error, message):
    state = Source()
    with pytest.raises(error, match=message):
        _mirvon.backtest_series(events_batch([("A", T, "+", 1.0, "S")]), state, {}, "USD", resolved)
    assert state.calls == [] and state.stats == []
