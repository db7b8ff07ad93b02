"""The book entry: `_mirvon.price_book` prices many contracts of one events
batch in one call, on native threads.

Every contract must come out exactly as the single-contract function gives
it on that contract's rows alone (tracks and units numbered within the
contract): the same price bit for bit, the same exception text, the same
statistics. The reference below builds each contract's own batch from its
rows' texts and calls the single-contract function on it.
"""

import math
import os
import struct
import threading

import numpy as np
import pyarrow as pa
import pytest

import _mirvon
import mirvon
from conftest import YEAR, Recorder, flat_dataset
from mirvon.exercise import exercise_rows

FUNCTIONS = {
    "fixed": (_mirvon.fixed_price, "FIXED"),
    "blackscholes": (_mirvon.fd_blackscholes_price, "FD"),
    "hullwhite": (_mirvon.fd_hullwhite_price, "FD"),
}
CHOICES, CASHFLOW = 2, 8
TEXT_COLUMNS = ("track", "op", "unit")


def dataset_for(model):
    dataset = flat_dataset(0.03, FD={"N_X": 40, "MAX_X": 1.0, "TIMESTEP": 1 / 50, "FLAGS": 0},
                           BS={"VOL": 0.25, "ASSET": "S"}, HW={"MEANREV": 0.1, "VOL": 0.01})
    dataset["ASSETS"]["S"] = ("FORWARDS", np.array([[0.0, 100.0], [50.0, 100.0 * math.exp(0.03 * 50)]]))
    if model == "hullwhite":
        dataset["ASSETS"]["USD"] = ("ZERO_RATES", np.array([[0.0, 0.02], [5.0, 0.035], [30.0, 0.045]]))
    return dataset


def doubled(inputs):
    return [2.0 * inputs[0]]


EXPRESSIONS = {"twice": {"type": "phrase", "fn": doubled, "inp": ["S"]}}


def bond(track, years, coupon):
    rows = [(track, k * YEAR // 2, "+", coupon / 2, "USD") for k in range(1, 2 * years + 1)]
    return rows + [(track, years * YEAR, "+", 100.0, "USD")]


def american_put(steps, holder="P", value="E"):
    return exercise_rows(holder, value, [k * YEAR // steps for k in range(steps + 1)], [(100.0, "USD"), (-1.0, "S")])


def callable_bond(years):
    calls = exercise_rows("P", "C", [k * YEAR for k in range(1, years + 1)], [(100.0, "USD")], op="<")
    return bond("P", years, 4.0) + calls


# Contracts for every model: plain ones, one booking into another track by
# name, failures that belong to a single unit or op, and Python phrases.
COMMON = [
    bond("B", 3, 5.0),
    [("L", YEAR, "+", 1.0, "fee"), ("fee", YEAR, "+", 2.0, "USD"), ("L", 2 * YEAR, "+", 1.0, "S")],
    [("B", YEAR, "+", 1.0, "USD"), ("B", 2 * YEAR, "+", 1.0, "NOPE")],      # a unit nothing resolves
    [("B", YEAR, "+", 1.0, "USD"), ("B", 2 * YEAR, "?", 1.0, "USD")],       # an op that does not parse
    [],                                                                    # no rows at all
    [("X", YEAR, "+", 1.0, "fee")],                                        # "fee" is a track elsewhere only
    [("B", YEAR, "+", 3.0, "twice")],                                      # a Python phrase
]
BOOKS = {
    "fixed": COMMON + [american_put(4), bond("Q", 10, 2.5), [("B", 2 * YEAR, "+", 1.0, "USD"), ("B", YEAR, "+", 1.0, "USD")]],
    "blackscholes": COMMON + [american_put(12), american_put(5, "H", "V"), [("P", YEAR, "+", 1.0, "S")]],
    "hullwhite": COMMON + [callable_bond(4), callable_bond(2)],
}


def book(contracts):
    """The contracts' rows as one engine batch, and the offsets of the contracts."""
    rows = [row for contract in contracts for row in contract]
    offsets = np.cumsum([0] + [len(c) for c in contracts], dtype=np.int64)
    return mirvon.events(rows), offsets


def decoded(batch):
    """A batch with its dictionaries as plain texts: read again, it is numbered on its own."""
    columns = [batch.column(n).cast(pa.string()) if n in TEXT_COLUMNS else batch.column(n) for n in batch.schema.names]
    return pa.table(columns, names=batch.schema.names)


def failure_text(e):
    return f"{type(e).__name__}: {e}"


def summarise(model, vector):
    vector = np.asarray(vector)
    return float(vector[(vector.size - 1) // 2]) if model != "fixed" else float(vector[0])


def single(model, batch, first, last, dataset, expressions, flags, priced=None):
    """(price or None, error or None, cashflow records, choice records) of rows [first, last) priced alone."""
    function, section = FUNCTIONS[model]
    rows = decoded(batch.slice(first, last - first))
    if last == first:
        contract = pa.RecordBatch.from_pylist([], schema=mirvon.event_input.ENGINE_SCHEMA)
    else:
        contract = mirvon.events(rows, tracks=None if priced is None else [priced])
    run = {**dataset, section: {**dataset.get(section, {}), "FLAGS": flags}}
    state = Recorder()
    try:
        price = function(contract, state, run, expressions)
    except BaseException as e:  # the engine's abort is no Exception
        return None, failure_text(e), [], []
    book_names = batch.column("track").dictionary.to_pylist()
    names = contract.column("track").dictionary.to_pylist()
    stats = dict(state.stats)
    cashflows = sorted((row, book_names.index(names[track]), summarise(model, v))
                       for track, by_row in stats.get("CASHFLOW", {}).items() for row, v in by_row.items())
    choices = sorted((row, book_names.index(names[track]), summarise(model, v))
                     for row, by_track in stats.get("CHOICES", {}).items() for track, v in by_track.items())
    return price, None, cashflows, choices


def bits(x):
    return None if x is None else struct.pack("<d", x)


def records(batch, contract):
    table = batch.to_pydict()
    return [(r, t, v) for c, r, t, v in zip(table["contract"], table["row"], table["track"], table["value"]) if c == contract]


def assert_book_matches_single(model, batch, offsets, dataset, expressions, flags, result, priced=None):
    prices, cashflows, choices = result
    assert prices.schema == pa.schema([("price", pa.float64()), ("error", pa.string())])
    assert prices.num_rows == len(offsets) - 1
    for g in range(len(offsets) - 1):
        price, error, cf, ch = single(model, batch, offsets[g], offsets[g + 1], dataset, expressions, flags, priced)
        assert (bits(prices.column("price")[g].as_py()), prices.column("error")[g].as_py()) == (bits(price), error), g
        if flags & CASHFLOW:
            assert records(cashflows, g) == [tuple(r) for r in cf], g
        if flags & CHOICES:
            assert records(choices, g) == [tuple(r) for r in ch], g
    for statistic, bit in ((cashflows, CASHFLOW), (choices, CHOICES)):
        if flags & bit:
            assert statistic.schema == pa.schema([("contract", pa.int64()), ("row", pa.int64()),
                                                  ("track", pa.int64()), ("value", pa.float64())])
            keys = list(zip(*(statistic.column(n).to_pylist() for n in ("contract", "row", "track"))))
            assert keys == sorted(keys)
        else:
            assert statistic is None


@pytest.mark.parametrize("flags", [0, CASHFLOW | CHOICES])
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("model", list(FUNCTIONS))
def test_every_contract_is_priced_as_it_is_alone(model, threads, flags):
    batch, offsets = book(BOOKS[model])
    dataset = dataset_for(model)
    result = _mirvon.price_book(batch, offsets, dataset, EXPRESSIONS, model, flags=flags, threads=threads)
    assert_book_matches_single(model, batch, offsets, dataset, EXPRESSIONS, flags, result)
    errors = result[0].column("error").to_pylist()
    assert errors[0] is None and all(errors[i] for i in (2, 3, 4))  # priced, and the failures stay their own


@pytest.mark.parametrize("model", ["fixed", "blackscholes"])
def test_threads_do_not_change_any_figure(model):
    batch, offsets = book(BOOKS[model] * 3)
    dataset = dataset_for(model)
    one, two = (_mirvon.price_book(batch, offsets, dataset, EXPRESSIONS, model, flags=10, threads=t) for t in (1, 2))
    for a, b in zip(one, two):
        assert a.equals(b)


def test_priced_track_is_track_0_of_every_contract():
    contracts = [american_put(3), american_put(2) + [("B", 2 * YEAR, "+", 1.0, "USD")], [("E", YEAR, "+", 1.0, "USD")]]
    batch, offsets = book(contracts)
    dataset = dataset_for("fixed")
    names = batch.column("track").dictionary.to_pylist()
    result = _mirvon.price_book(batch, offsets, dataset, {}, "fixed", priced_track=names.index("E"), flags=8)
    assert_book_matches_single("fixed", batch, offsets, dataset, {}, 8, result, priced="E")
    unpriced = _mirvon.price_book(batch, offsets, dataset, {}, "fixed")[0]
    assert result[0].column("price")[0].as_py() != unpriced.column("price")[0].as_py()


def test_a_dictionary_with_repeated_and_null_texts_is_read_by_text():
    # Keys 0 and 2 are both "A": within a contract they are one track; a
    # null text is no track at all.
    keys = [1, 0, 2, 2, 3]
    batch = pa.record_batch({
        "track": pa.DictionaryArray.from_arrays(pa.array(keys, pa.int64()), pa.array(["A", "B", "A", None])),
        "time": pa.array([YEAR, YEAR, 2 * YEAR, 3 * YEAR, YEAR], pa.timestamp("ms", tz="UTC")),
        "op": pa.DictionaryArray.from_arrays(pa.array([0, 0, 0, 0, 0], pa.int64()), pa.array(["+"])),
        "quantity": pa.array([1.0, 2.0, 3.0, 4.0, 5.0]),
        "unit": pa.DictionaryArray.from_arrays(pa.array([0, 1, 0, 0, 0], pa.int64()), pa.array(["USD", "A"])),
    })
    offsets = np.array([0, 4, 5], dtype=np.int64)
    dataset = dataset_for("fixed")
    result = _mirvon.price_book(batch, offsets, dataset, {}, "fixed", flags=8)
    assert_book_matches_single("fixed", batch, offsets, dataset, {}, 8, result)
    assert result[0].column("error")[1].as_py().endswith("No track specified at event#0")


def test_given_errors_replace_their_contracts():
    batch, offsets = book(BOOKS["fixed"][:3])
    given = [None, "ValueError: refused by the caller", None]
    prices = _mirvon.price_book(batch, offsets, dataset_for("fixed"), EXPRESSIONS, "fixed", errors=given)[0]
    assert prices.column("error").to_pylist()[1] == given[1]
    assert prices.column("price").is_valid().to_pylist() == [True, False, False]


def test_a_failure_of_the_whole_dataset_is_every_contracts_own():
    batch, offsets = book(BOOKS["fixed"][:3])
    dataset = dataset_for("fixed")
    del dataset["PRICING_TS"]
    prices = _mirvon.price_book(batch, offsets, dataset, {}, "fixed", errors=[None, "given", None])[0]
    with pytest.raises(RuntimeError) as alone:
        _mirvon.fixed_price(mirvon.events(BOOKS["fixed"][0]), None, dataset, {})
    assert prices.column("error").to_pylist() == [failure_text(alone.value), "given", failure_text(alone.value)]


@pytest.mark.parametrize("flags", [0, 10])
def test_a_book_of_no_contracts(flags):
    empty = pa.RecordBatch.from_pylist([], schema=mirvon.event_input.ENGINE_SCHEMA)
    calls = []
    prices, cashflows, choices = _mirvon.price_book(empty, np.zeros(1, np.int64), dataset_for("fixed"), {}, "fixed",
                                                    flags=flags, progress=calls.append)
    assert prices.num_rows == 0 and prices.schema.names == ["price", "error"]
    for statistic in (cashflows, choices):
        assert (statistic is None) if flags == 0 else (statistic.num_rows == 0)
    assert calls == [0]


@pytest.mark.parametrize(
    "offsets, exception, text",
    [
        (np.zeros(0, np.int64), ValueError, "holds no value"),
        (np.array([1, 5], np.int64), ValueError, "must start at 0, not 1"),
        (np.array([0, 3, 2, 5], np.int64), ValueError, "must not decrease: offsets[1] is 3, offsets[2] is 2"),
        (np.array([0, 4], np.int64), ValueError, "must end at the batch's 5 rows, not 4"),
        (np.array([0, 5], np.int32), TypeError, "1-D int64"),
        (np.array([0.0, 5.0]), TypeError, "1-D int64"),
        (np.array([[0, 5]], np.int64), TypeError, "1-D int64"),
        ([0, 5], TypeError, "buffer protocol"),
        (np.array([0, 2, 5], np.int64)[::-1][::-1], None, None),  # any stride is fine
    ],
)
def test_malformed_offsets_are_refused(offsets, exception, text):
    batch, _ = book([bond("B", 2, 1.0)])
    call = lambda: _mirvon.price_book(batch, offsets, dataset_for("fixed"), {}, "fixed")
    if exception is None:
        assert call()[0].num_rows == 2
        return
    with pytest.raises(exception, match=None) as raised:
        call()
    assert text in str(raised.value)


@pytest.mark.parametrize(
    "arguments, exception, text",
    [
        ({"model": "mc"}, ValueError, "'mc'"),
        ({"model": "grid"}, ValueError, "must be 'fixed', 'blackscholes' or 'hullwhite', not 'grid'"),
        ({"threads": 0}, ValueError, "'threads' must be at least 1"),
        ({"flags": 16}, ValueError, "'flags' must be from 0 to 15"),
        ({"flags": True}, TypeError, "'flags' must be int"),
        ({"priced_track": 7}, ValueError, "'priced_track' must be a key"),
        ({"errors": ["x"]}, ValueError, "'errors' has 1 items for 2 contracts"),
        ({"errors": [None, 3]}, TypeError, "must hold None or str, not int at 1"),
        ({"progress": 3}, TypeError, "'progress' must be None or a callable"),
    ],
)
def test_bad_arguments_are_refused(arguments, exception, text):
    batch, offsets = book([bond("B", 1, 1.0), bond("C", 1, 1.0)])
    arguments = {"model": "fixed", **arguments}
    model = arguments.pop("model")
    with pytest.raises(exception) as raised:
        _mirvon.price_book(batch, offsets, dataset_for("fixed"), {}, model, **arguments)
    assert text in str(raised.value)


def test_progress_is_told_of_every_contract_and_may_stop_the_call():
    batch, offsets = book(BOOKS["fixed"] * 20)
    calls = []
    _mirvon.price_book(batch, offsets, dataset_for("fixed"), EXPRESSIONS, "fixed", progress=calls.append, threads=2)
    assert calls[-1] == len(offsets) - 1 and calls == sorted(calls)

    def refuse(done):
        raise LookupError("stop here")

    with pytest.raises(LookupError, match="stop here"):
        _mirvon.price_book(batch, offsets, dataset_for("fixed"), EXPRESSIONS, "fixed", progress=refuse)


# ------------------------------------------------------------ threads and the interpreter lock

def long_grid(n_x=1000, timestep=1 / 200_000):
    """A contract whose grid runs for a while (seconds on an idle core with these figures)."""
    dataset = dataset_for("blackscholes")
    dataset["FD"].update({"N_X": n_x, "TIMESTEP": timestep})
    return mirvon.events([("P", YEAR, "+", 1.0, "S")]), dataset


def ticks_while(call):
    """How often a Python thread ticks while call() runs."""
    ticks, running = [0], threading.Event()
    running.set()

    def ticker():
        while running.is_set():
            ticks[0] += 1
            threading.Event().wait(0.002)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        call()
    finally:
        running.clear()
        thread.join()
    return ticks[0]


@pytest.mark.parametrize("entry", ["single", "book"])
def test_other_python_threads_run_while_a_grid_prices(entry):
    batch, dataset = long_grid(n_x=400, timestep=1 / 50_000)  # a few tenths of a second
    if entry == "single":
        call = lambda: _mirvon.fd_blackscholes_price(batch, None, dataset, {})
    else:
        call = lambda: _mirvon.price_book(batch, np.array([0, 1], np.int64), dataset, {}, "blackscholes")
    # Holding the lock, the engine would leave the ticker no tick at all.
    assert ticks_while(call) >= 5


def native_threads():
    return len(os.listdir("/proc/self/task"))


def test_ctrl_c_stops_a_threaded_book_and_leaves_no_thread():
    from test_interrupts import LATENCY, interrupted_after

    batch, dataset = long_grid()
    contracts = 4
    rows = pa.Table.from_batches([batch] * contracts).combine_chunks().to_batches()[0]
    offsets = np.arange(contracts + 1, dtype=np.int64)
    before = native_threads(), threading.active_count()
    assert interrupted_after(lambda: _mirvon.price_book(rows, offsets, dataset, {}, "blackscholes", threads=2)) < LATENCY
    assert (native_threads(), threading.active_count()) == before


def test_an_interrupt_raised_in_a_phrase_on_a_pool_thread_stops_the_book():
    def interrupt(inputs):
        raise KeyboardInterrupt

    contracts = [[("B", YEAR, "+", 1.0, "USD")]] * 5 + [[("B", YEAR, "+", 1.0, "stop")]] + [[("B", YEAR, "+", 1.0, "USD")]] * 5
    batch, offsets = book(contracts)
    expressions = {"stop": {"type": "phrase", "fn": interrupt, "inp": []}}
    with pytest.raises(KeyboardInterrupt):
        _mirvon.price_book(batch, offsets, dataset_for("fixed"), expressions, "fixed", threads=2)


def test_a_phrase_may_call_the_module_again():
    inner_batch = mirvon.events(bond("I", 2, 4.0))
    dataset = dataset_for("fixed")

    def nested(inputs):
        return [_mirvon.fixed_price(inner_batch, None, dataset, {}) * inputs[0]]

    expressions = {"nested": {"type": "phrase", "fn": nested, "inp": ["USD"]}}
    contracts = [[("B", YEAR, "+", 1.0, "nested")], [("B", 2 * YEAR, "+", 2.0, "nested")]] * 4
    batch, offsets = book(contracts)
    result = _mirvon.price_book(batch, offsets, dataset, expressions, "fixed", threads=2, flags=8)
    assert_book_matches_single("fixed", batch, offsets, dataset, expressions, 8, result)
    assert result[0].column("error").null_count == len(contracts)


class PathModel(Recorder):
    """A Monte Carlo model of a few paths that is the same on every run."""

    def advance(self, t):
        return np.exp(-0.03 * np.full(64, 0.5))

    def get_value(self, name):
        return np.linspace(90.0, 110.0, 64) if name == "S" else None


class Source(Recorder):
    def get_value(self, name, t):
        return 100.0 + t / YEAR


def exact(stat):
    """A statistic in a form that compares bit for bit."""
    if isinstance(stat, dict):
        return sorted((key, exact(value)) for key, value in stat.items())
    if isinstance(stat, np.ndarray):
        return stat.dtype.str, stat.tobytes()
    if isinstance(stat, pa.RecordBatch):
        return exact({name: np.asarray(column) for name, column in zip(stat.schema.names, stat.columns)})
    return stat


def six_calls():
    """Each single-contract function with its arguments; each returns what a run hands back."""
    fixed = mirvon.events(american_put(6) + [("B", k * YEAR, "+", 3.0, "USD") for k in range(1, 6)])
    bs_batch, bs_dataset = long_grid(n_x=60, timestep=1 / 200)
    put = mirvon.events(american_put(20))
    mc_dataset = dataset_for("fixed")
    mc_dataset["MC"] = {"PATHS": 64, "SEED": 1, "FLAGS": 10}
    flagged = {**dataset_for("fixed"), "FIXED": {"FLAGS": 10}}
    hw = dataset_for("hullwhite")
    hw["FD"]["FLAGS"] = 10

    def run(function, batch, state, *rest):
        value = function(batch, state, *rest)
        return bits(value), [(name, exact(stat)) for name, stat in state.stats]

    return {
        "mc_price": lambda: run(_mirvon.mc_price, fixed, PathModel(), mc_dataset, {}),
        "fixed_price": lambda: run(_mirvon.fixed_price, fixed, Recorder(), flagged, EXPRESSIONS),
        "fd_blackscholes_price": lambda: run(_mirvon.fd_blackscholes_price, put, Recorder(), {**bs_dataset, "FD": {**bs_dataset["FD"], "FLAGS": 10}}, {}),
        "fd_hullwhite_price": lambda: run(_mirvon.fd_hullwhite_price, mirvon.events(callable_bond(5)), Recorder(), hw, {}),
        "backtest_csv": lambda: run(_mirvon.backtest_csv, fixed, Recorder(), "", "USD", {}),
        "backtest_py": lambda: run(_mirvon.backtest_py, fixed, Source(), {}, "USD"),
    }


def test_the_six_functions_from_several_threads_at_once_give_their_serial_results():
    calls = six_calls()
    serial = {name: call() for name, call in calls.items()}
    results, failures = [], []

    def worker(names):
        try:
            for _ in range(3):
                results.extend((name, calls[name]()) for name in names)
        except BaseException as e:  # reported below, not lost in the thread
            failures.append(e)

    names = list(calls)
    threads = [threading.Thread(target=worker, args=(names[k:] + names[:k],)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert len(results) == 4 * 3 * len(calls)
    for name, value in results:
        assert value == serial[name], name
