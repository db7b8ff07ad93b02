"""Sensitivities: exact derivatives of the fixed model against full revaluations,
grid Greeks against closed forms, bumped curve risk, books and scenarios."""

import math

import numpy as np
import pyarrow as pa
import pytest

import _mirvon
import mirvon
from mirvon.risk import SENSITIVITY_SCHEMA
from tests.conftest import YEAR, flat_dataset

RNG_SEEDS = range(12)

# A discount curve whose first node lies after the valuation time, a forward
# curve starting at it, and a curve of weights in (0, 1) for conditions.
USD_NODES = np.array([[0.5, 0.02], [1.0, 0.03], [2.0, 0.035], [3.5, 0.031], [5.0, 0.04]])
EQ_NODES = np.array([[0.0, 100.0], [1.0, 103.0], [2.5, 104.0], [5.0, 111.0]])
W_NODES = np.array([[0.0, 0.3], [2.0, 0.7], [5.0, 0.55]])


def market():
    return {
        "BASE": "USD",
        "PRICING_TS": 0,
        "ASSETS": {"USD": ("ZERO_RATES", USD_NODES.copy()), "EQ": ("FORWARDS", EQ_NODES.copy()), "W": ("FORWARDS", W_NODES.copy())},
    }


def random_contract(seed):
    """Payments, choices, conditions and track references over three tracks,
    at times before the first node, on nodes and between them."""
    rng = np.random.default_rng(seed)
    node_times = [0.5, 1.0, 2.0, 2.5, 3.5]
    times = sorted(float(rng.choice(node_times)) if rng.random() < 0.4 else float(rng.uniform(0.0, 4.9)) for _ in range(14))
    rows = []
    for i, t in enumerate(times):
        track = ["p", "a", "b"][int(rng.integers(0, 3))] if i else "p"
        kind = rng.random()
        ms = int(round(t * YEAR))
        if kind < 0.45:
            rows.append((track, ms, "+", float(rng.normal(5.0, 3.0)), str(rng.choice(["USD", "EQ"]))))
        elif kind < 0.65:
            rows.append((track, ms, str(rng.choice([">", "<"])), float(rng.normal(0.9, 0.2)), "EQ"))
        elif kind < 0.8:
            rows.append((track, ms, "W", float(rng.normal(50.0, 20.0)), "USD"))
        else:
            other = "a" if track != "a" else "b"
            rows.append((track, ms, "+", 1.0, other))
    # Tracks that are referenced get payments late in the contract.
    rows += [("a", int(4.95 * YEAR), "+", 30.0, "EQ"), ("b", int(5.0 * YEAR), "+", 40.0, "USD")]
    rows.sort(key=lambda r: r[1])
    first = next(i for i, r in enumerate(rows) if r[0] == "p")
    rows.insert(0, rows.pop(first))
    return rows


def fixed_price(rows, dataset):
    return _mirvon.fixed_price(mirvon.events(rows), mirvon.Stats(), dataset, {})


def moved(dataset, asset, row, step):
    assets = dict(dataset["ASSETS"])
    kind, points = assets[asset]
    points = points.copy()
    points[row, 1] += step
    assets[asset] = (kind, points)
    return {**dataset, "ASSETS": assets}


def central_difference(rows, dataset, asset, row, step):
    up = fixed_price(rows, moved(dataset, asset, row, step))
    down = fixed_price(rows, moved(dataset, asset, row, -step))
    return (up - down) / (2.0 * step)


@pytest.mark.parametrize("seed", RNG_SEEDS)
def test_exact_fixed_derivatives_match_full_revaluation(seed):
    rows = random_contract(seed)
    dataset = market()
    try:
        price = fixed_price(rows, dataset)
    except RuntimeError as exc:
        pytest.skip(f"the random contract does not price: {exc}")
    result = mirvon.price(rows, dataset, "fixed", sensitivities=True)
    assert result.price == price  # the same pass gives the price, bit for bit
    table = result.sensitivities
    assert table.schema == SENSITIVITY_SCHEMA
    assert set(table.column("method").to_pylist()) == {"exact"}
    notional = max(abs(q) for *_, q, _ in rows)
    checked = 0
    for asset, node, value in zip(*(table.column(c).to_pylist() for c in ("asset", "node", "value"))):
        points = dataset["ASSETS"][asset][1]
        row = int(np.nonzero(points[:, 0] == node)[0][0])
        step = 1e-5 if asset == "USD" else 1e-6 * points[row, 1]
        coarse = central_difference(rows, dataset, asset, row, 2.0 * step)
        fine = central_difference(rows, dataset, asset, row, step)
        if abs(coarse - fine) > 1e-6 * max(1.0, abs(fine)):
            continue  # a choice flips inside the bump: no derivative to compare with
        checked += 1
        assert value == pytest.approx(fine, rel=1e-7, abs=1e-9 * notional), (asset, node)
    assert checked >= len(table) - 2


def test_zero_rate_deltas_of_cashflows_sum_to_minus_time_weighted_value():
    # A parallel move of every zero rate moves each log discount factor by t dr.
    times, amounts = [0.25, 0.5, 1.5, 2.0, 4.0], [3.0, 3.0, 3.0, 3.0, 103.0]
    rows = [("bond", int(t * YEAR), "+", a, "USD") for t, a in zip(times, amounts)]
    dataset = market()
    result = mirvon.price(rows, dataset, "fixed", sensitivities=True)
    values = result.sensitivities.column("value").to_numpy()
    expected = -sum(t * fixed_price([row], dataset) for t, row in zip(times, rows))
    assert values.sum() == pytest.approx(expected, rel=1e-12)
    # The base currency is worth 1: no forward curve is read, so none is reported.
    assert set(result.sensitivities.column("asset").to_pylist()) == {"USD"}


def test_a_one_point_curve_is_answered_for_its_point():
    dataset = {"BASE": "USD", "PRICING_TS": 0, "ASSETS": {"USD": ("ZERO_RATES", np.array([[2.0, 0.03]]))}}
    rows = [("zcb", int(1.5 * YEAR), "+", 100.0, "USD")]
    table = mirvon.price(rows, dataset, "fixed", sensitivities=True).sensitivities
    assert table.column("node").to_pylist() == [2.0]
    assert table.column("value")[0].as_py() == pytest.approx(-1.5 * 100.0 * math.exp(-0.045), rel=1e-12)


def test_phrases_fall_back_to_bumps():
    rows = [("p", int(YEAR), "+", 2.0, "double_eq")]
    expressions = {"double_eq": {"type": "phrase", "fn": lambda v: [2.0 * v[0]], "inp": ["EQ"]}}
    table = mirvon.price(rows, market(), "fixed", expressions=expressions, sensitivities=True).sensitivities
    assert set(table.column("method").to_pylist()) == {"bump"}
    eq_1y = table.filter(pa.compute.and_(pa.compute.equal(table["asset"], "EQ"), pa.compute.equal(table["node"], 1.0)))
    assert eq_1y.column("value")[0].as_py() == pytest.approx(4.0 * math.exp(-0.03), rel=1e-8)


def test_book_pass_fails_contracts_with_phrases_naming_them_and_prices_the_others():
    rows = [("p", int(YEAR), "+", 2.0, "double_eq"), ("p", int(YEAR), "+", 3.0, "EQ")]
    expressions = {"double_eq": {"type": "phrase", "fn": lambda v: v, "inp": ["EQ"]}}
    prices, _, _, (derivatives, nodes) = _mirvon.price_book(
        mirvon.events(rows), np.array([0, 1, 2]), market(), expressions, "fixed", sensitivities=True)
    assert "exact sensitivities through the phrase 'double_eq'" in prices.column("error")[0].as_py()
    assert prices.column("price")[1].as_py() == fixed_price(rows[1:], market())
    assert set(derivatives.column("contract").to_pylist()) == {1}
    assert nodes.column_names == ["asset", "quantity", "node"] and nodes.num_rows == 12


def test_book_pass_gives_each_contract_its_single_run_bit_for_bit():
    contracts = [random_contract(seed) for seed in (1, 3, 5)]
    batch = mirvon.events(pa.table(dict(zip(["track", "time", "op", "quantity", "unit"], map(list, zip(*sum(contracts, [])))))))
    offsets = np.cumsum([0] + [len(c) for c in contracts])
    plain = _mirvon.price_book(batch, offsets, market(), {}, "fixed")[0]
    prices, _, _, (derivatives, nodes) = _mirvon.price_book(batch, offsets, market(), {}, "fixed", threads=2, sensitivities=True)
    assert prices.column("price").to_pylist() == plain.column("price").to_pylist()
    for g, rows in enumerate(contracts):
        single = mirvon.price(rows, market(), "fixed", sensitivities=True).sensitivities
        mine = derivatives.filter(pa.compute.equal(derivatives["contract"], g))
        assert mine.column("value").to_pylist() == single.column("value").to_pylist()
        assert nodes.column("node").take(mine.column("node")).to_pylist() == single.column("node").to_pylist()


def test_book_pass_refuses_sensitivities_of_grids():
    with pytest.raises(ValueError, match="'fixed' model only"):
        _mirvon.price_book(mirvon.events([("p", 0, "+", 1.0, "USD")]), np.array([0, 1]), flat_dataset(), {}, "hullwhite",
                           sensitivities=True)


# --- grids -----------------------------------------------------------------


def norm_cdf(x):
    return 0.5 * (1.0 + math.erf(x / math.sqrt(2.0)))


def black_scholes_put(s, k, r, sigma, t):
    d1 = (math.log(s / k) + (r + 0.5 * sigma**2) * t) / (sigma * math.sqrt(t))
    d2 = d1 - sigma * math.sqrt(t)
    pdf = math.exp(-0.5 * d1 * d1) / math.sqrt(2.0 * math.pi)
    price = k * math.exp(-r * t) * norm_cdf(-d2) - s * norm_cdf(-d1)
    delta = norm_cdf(d1) - 1.0
    gamma = pdf / (s * sigma * math.sqrt(t))
    vega = s * pdf * math.sqrt(t)
    theta = -s * pdf * sigma / (2.0 * math.sqrt(t)) + r * k * math.exp(-r * t) * norm_cdf(-d2)
    return price, delta, gamma, vega, theta


SPOT, STRIKE, RATE, VOL, EXPIRY = 100.0, 95.0, 0.04, 0.25, 1.0


def bs_dataset():
    return {
        "BASE": "USD",
        "PRICING_TS": 0,
        "ASSETS": {
            "USD": ("ZERO_RATES", np.array([[0.0, RATE], [0.5, RATE], [1.0, RATE], [2.0, RATE]])),
            "S": ("FORWARDS", np.array([[0.0, SPOT], [0.5, SPOT * math.exp(RATE * 0.5)], [1.0, SPOT * math.exp(RATE)], [2.0, SPOT * math.exp(2 * RATE)]])),
        },
        "FD": {"N_X": 400, "MAX_X": 2.0, "TIMESTEP": 1 / 400},
        "BS": {"VOL": VOL, "ASSET": "S"},
    }


def put_rows():
    ms = int(EXPIRY * YEAR)
    # The roll applies the last row first: the payoff, then the holder's floor at 0.
    return [("put", ms, ">", 0.0, "USD"), ("put", ms, "+", STRIKE, "USD"), ("put", ms, "+", -1.0, "S")]


def rows_of(table, quantity, order=1):
    mask = pa.compute.and_(pa.compute.equal(table["quantity"], quantity), pa.compute.equal(table["order"], order))
    return table.filter(mask)


@pytest.fixture(scope="module")
def bs_put():
    return mirvon.price(put_rows(), bs_dataset(), "blackscholes", sensitivities=True)


def test_black_scholes_put_greeks_match_the_closed_form(bs_put):
    price, delta, gamma, vega, theta = black_scholes_put(SPOT, STRIKE, RATE, VOL, EXPIRY)
    table = bs_put.sensitivities
    assert bs_put.price == pytest.approx(price, abs=2e-3)
    assert rows_of(table, "spot")["value"][0].as_py() == pytest.approx(delta, abs=1e-3)
    assert rows_of(table, "spot", 2)["value"][0].as_py() == pytest.approx(gamma, rel=1e-2)
    assert rows_of(table, "vol")["value"][0].as_py() == pytest.approx(vega, rel=1e-3)
    assert rows_of(table, "time")["value"][0].as_py() == pytest.approx(theta, rel=1e-2)
    methods = dict(zip(table["quantity"].to_pylist(), table["method"].to_pylist()))
    assert methods["spot"] == "exact" and methods["vol"] == "bump" and methods["zero_rate"] == "bump"


def test_black_scholes_curve_deltas_discount_and_rho(bs_put):
    table = bs_put.sensitivities
    zero = rows_of(table, "zero_rate")["value"].to_numpy()
    # The forward curve is given: moving zero rates only discounts.
    assert zero.sum() == pytest.approx(-EXPIRY * bs_put.price, rel=1e-4)
    forwards = rows_of(table, "forward")
    nodes = forwards["node"].to_numpy()
    values = forwards["value"].to_numpy()
    f = SPOT * np.exp(RATE * nodes)
    rho = zero.sum() + float(np.sum(values * nodes * f))
    expected_rho = -STRIKE * EXPIRY * math.exp(-RATE * EXPIRY) * norm_cdf(
        -((math.log(SPOT / STRIKE) + (RATE - 0.5 * VOL**2) * EXPIRY) / (VOL * math.sqrt(EXPIRY))))
    assert rho == pytest.approx(expected_rho, rel=2e-3)


@pytest.mark.parametrize("maturity, weights", [(2.0, {2.0: 1.0}), (1.5, {1.0: 0.5, 2.0: 0.5}), (3.0, {3.0: 1.0})])
def test_hull_white_zero_coupon_node_deltas(maturity, weights):
    nodes = np.array([[0.0, 0.03], [1.0, 0.032], [2.0, 0.035], [3.0, 0.036], [5.0, 0.04]])
    dataset = {"BASE": "USD", "PRICING_TS": 0, "ASSETS": {"USD": ("ZERO_RATES", nodes)},
               "FD": {"N_X": 150, "MAX_X": 0.3, "TIMESTEP": 1 / 200}, "HW": {"MEANREV": 0.1, "VOL": 0.01}}
    result = mirvon.price([("zcb", int(maturity * YEAR), "+", 1.0, "USD")], dataset, "hullwhite", sensitivities=True)
    table = rows_of(result.sensitivities, "zero_rate")
    got = dict(zip(table["node"].to_pylist(), table["value"].to_pylist()))
    for node, value in got.items():
        expected = -weights.get(node, 0.0) * node * result.price
        assert value == pytest.approx(expected, abs=5e-4 * result.price), node
    assert {row for row in result.sensitivities["quantity"].to_pylist()} >= {"short_rate", "vol", "mean_reversion", "time"}


# --- Monte Carlo -------------------------------------------------------------


class SeededDiscounting:
    """Paths of a normal short-rate shock around the dataset's flat curve, seeded the same way each time."""

    def __init__(self, dataset):
        self.rate = float(dataset["ASSETS"]["USD"][1][0, 1])
        self.rng = np.random.default_rng(7)
        self.t = 0.0

    def advance(self, t):
        shock = self.rng.normal(0.0, 0.002, 4000)
        factor = np.exp(-(self.rate + shock) * (t - self.t))
        self.t = t
        return factor

    def get_value(self, name):
        return None


def test_monte_carlo_curve_deltas_rebuild_the_model_with_common_random_numbers():
    dataset = flat_dataset(0.05, MC={"PATHS": 4000, "SEED": 1})
    rows = [("zcb", int(2 * YEAR), "+", 100.0, "USD")]
    result = mirvon.price(rows, dataset, "mc", state=SeededDiscounting, sensitivities=True)
    table = result.sensitivities
    # The model reads the curve's first rate: all of the delta sits there, with
    # the seeded shocks cancelling out of the difference.
    first = table.filter(pa.compute.equal(table["node"], 0.0))["value"][0].as_py()
    assert first == pytest.approx(-2.0 * result.price, rel=1e-3)
    assert table.filter(pa.compute.equal(table["node"], 50.0))["value"][0].as_py() == 0.0


# --- refusals ----------------------------------------------------------------


@pytest.mark.parametrize(
    "model, state, error, match",
    [
        ("backtest", None, ValueError, "no market data to move"),
        ("mc", object(), TypeError, "callable taking a dataset"),
    ],
)
def test_what_cannot_give_sensitivities_is_refused_before_pricing(model, state, error, match):
    with pytest.raises(error, match=match):
        mirvon.scenarios([("p", 0, "+", 1.0, "USD")], flat_dataset(), model, {"x": lambda d: d}, state=state)
    if model != "backtest":
        with pytest.raises(error, match=match):
            mirvon.price([("p", 0, "+", 1.0, "USD")], flat_dataset(), model, state=state, sensitivities=True)


def test_a_bump_that_makes_a_forward_non_positive_names_the_node():
    dataset = market()
    dataset["ASSETS"]["EQ"] = ("FORWARDS", np.array([[0.0, 100.0], [1.0, 0.0]]))
    with pytest.raises(ValueError, match=r"forward of 'EQ' at node 1.0"):
        mirvon.price([("p", int(0.5 * YEAR), "+", 1.0, "USD")], dataset, "hullwhite", sensitivities=True)


# --- books and scenarios -------------------------------------------------------


def book_rows():
    rows = []
    for i, (coupon, years) in enumerate([(3.0, 2), (4.0, 3), (5.0, 5)]):
        for y in range(1, years + 1):
            rows.append((f"bond{i}", "bond", int(y * YEAR), "+", coupon + (100.0 if y == years else 0.0), "USD"))
    rows.append(("opt", "opt", int(2.5 * YEAR), ">", 0.0, "USD"))
    rows.append(("opt", "opt", int(2.5 * YEAR), "+", 1.0, "EQ"))
    rows.append(("opt", "opt", int(2.5 * YEAR), "+", -100.0, "USD"))
    return pa.table(dict(zip(["contract", "track", "time", "op", "quantity", "unit"], map(list, zip(*rows)))))


@pytest.mark.parametrize("model", ["fixed", "hullwhite"])
def test_risk_by_factor_is_the_sum_of_single_contract_tables(model):
    dataset = market()
    dataset.update(FD={"N_X": 60, "MAX_X": 0.3, "TIMESTEP": 1 / 50}, HW={"MEANREV": 0.1, "VOL": 0.01})
    book = book_rows()
    result = mirvon.price_portfolio(book, dataset, model, workers=1, sensitivities=True)
    assert result.sensitivities.column_names == ["contract", *SENSITIVITY_SCHEMA.names]
    summed = {}
    for contract in ["bond0", "bond1", "bond2", "opt"]:
        rows = book.filter(pa.compute.equal(book["contract"], contract))
        single = mirvon.price(rows, dataset, model, sensitivities=True).sensitivities
        mine = result.sensitivities.filter(pa.compute.equal(result.sensitivities["contract"], contract)).drop_columns(["contract"])
        assert mine.equals(single)
        for a, q, n, o, v in zip(*(single[c].to_pylist() for c in ("asset", "quantity", "node", "order", "value"))):
            summed[(a, q, n, o)] = summed.get((a, q, n, o), 0.0) + v
    by_factor = result.risk_by_factor()
    got = {(a, q, n, o): v for a, q, n, o, v in zip(*(by_factor[c].to_pylist() for c in ("asset", "quantity", "node", "order", "value")))}
    assert got.keys() == summed.keys()
    for key, value in summed.items():
        assert got[key] == pytest.approx(value, rel=1e-12, abs=1e-12)


def test_scenarios_price_each_variant_of_the_dataset():
    rows = [("zcb", int(3 * YEAR), "+", 100.0, "USD")]

    def shift(bp):
        return lambda d: {**d, "ASSETS": {"USD": ("ZERO_RATES", d["ASSETS"]["USD"][1] + [0.0, bp * 1e-4])}}

    table = mirvon.scenarios(rows, flat_dataset(0.05), "fixed", {"base": lambda d: d, "up": shift(10), "down": shift(-10)})
    assert table.column("scenario").to_pylist() == ["base", "up", "down"]
    assert table.column("price").to_pylist() == pytest.approx([100 * math.exp(-0.15), 100 * math.exp(-0.153), 100 * math.exp(-0.147)], rel=1e-12)

    book = pa.table({"contract": ["a", "b"], "track": ["t", "t"], "time": [int(YEAR), int(2 * YEAR)], "op": ["+", "+"],
                     "quantity": [1.0, 1.0], "unit": ["USD", "USD"]})
    by_book = mirvon.scenarios(book, flat_dataset(0.05), "fixed", {"up": shift(10)}, by="contract", workers=1)
    assert by_book.column_names == ["scenario", "contract", "price", "error"]
    assert by_book.column("price").to_pylist() == pytest.approx([math.exp(-0.051), math.exp(-0.102)], rel=1e-12)


@pytest.mark.parametrize("model", ["fixed", "blackscholes"])
def test_a_contract_that_fails_in_a_book_has_no_sensitivities(model):
    dataset = market()
    # Wide enough for the grid guards over the book's longest contract.
    dataset.update(FD={"N_X": 120, "MAX_X": 2.0, "TIMESTEP": 1 / 50}, BS={"VOL": 0.2, "ASSET": "EQ"})
    book = book_rows()
    everything = mirvon.price_portfolio(book, dataset, model, workers=1, sensitivities=True).sensitivities
    result = mirvon.price_portfolio(book, dataset, model, workers=1, priced_track="bond", sensitivities=True)
    assert result.prices.column("error").null_count == 3  # "opt" has no track "bond"
    bonds = pa.compute.not_equal(everything["contract"], "opt")
    assert result.sensitivities.equals(everything.filter(bonds))


BAD_VALUES = {
    "null quantity": dict(time=int(YEAR), quantity=None),
    "sub-millisecond time": dict(time=pa.scalar(int(YEAR) * 1000 + 1, pa.timestamp("us", tz="UTC")), quantity=1.0),
}


@pytest.mark.parametrize("model", ["fixed", "hullwhite"])
@pytest.mark.parametrize("bad", BAD_VALUES.values(), ids=BAD_VALUES.keys())
def test_a_contract_the_engine_cannot_take_leaves_the_others_sensitivities(model, bad):
    dataset = market()
    dataset.update(FD={"N_X": 60, "MAX_X": 0.3, "TIMESTEP": 1 / 50}, HW={"MEANREV": 0.1, "VOL": 0.01})
    book = book_rows().cast(pa.schema([("contract", pa.string()), ("track", pa.string()), ("time", pa.timestamp("us", tz="UTC")),
                                       ("op", pa.string()), ("quantity", pa.float64()), ("unit", pa.string())]))
    broken = pa.Table.from_pylist([{"contract": "bad", "track": "t", "op": "+", "unit": "USD", **bad}], schema=book.schema)
    # The broken contract sits between the others, whose rows surround it in the book's one batch.
    books = [book.slice(0, 4), broken, book.slice(4)]
    everything = mirvon.price_portfolio(book, dataset, model, workers=1, sensitivities=True).sensitivities
    result = mirvon.price_portfolio(pa.concat_tables(books), dataset, model, workers=1, sensitivities=True)
    errors = dict(zip(result.prices["contract"].to_pylist(), result.prices["error"].to_pylist()))
    assert errors.pop("bad").startswith("ValueError: the events table has values the engine cannot take")
    assert set(errors.values()) == {None}
    assert result.sensitivities.equals(everything)
