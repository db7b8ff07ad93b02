"""The grid the engine builds from a dataset, which the package reads for its
Greeks and its centre-node values: its nodes are the ones the runs price on,
its refusals are the runs' own, and the Greeks cost no second run."""

import math

import numpy as np
import pytest

import _mirvon
import mirvon
from mirvon import pricing
from mirvon.greeks import centre_derivatives
from mirvon.grid_nodes import grid_nodes

from conftest import YEAR, events_batch, flat_dataset

GRID_NODES = vars(_mirvon)["__grid_nodes"]
FUNCTIONS = {"blackscholes": "fd_blackscholes_price", "hullwhite": "fd_hullwhite_price"}


def grid_dataset(spot=100.0, n_x=50, max_x=1.0, timestep=1 / 365, flags=0):
    """Both grid models' sections over one "FD" section; the asset S on a flat forward curve."""
    dataset = flat_dataset(
        0.05,
        FD={"N_X": n_x, "MAX_X": max_x, "TIMESTEP": timestep, "FLAGS": flags},
        BS={"VOL": 0.2, "ASSET": "S"},
        HW={"MEANREV": 0.1, "VOL": 0.01},
    )
    dataset["ASSETS"]["S"] = ("FORWARDS", np.array([[0.0, spot], [50.0, spot * math.exp(0.05 * 50.0)]]))
    return dataset


def per_node(model, rows, dataset):
    """(price, PV_VEC) of a direct run."""
    stats = mirvon.Stats()
    flagged = {**dataset, "FD": {**dataset["FD"], "FLAGS": pricing.STATISTICS["PV_VEC"]}}
    price = getattr(_mirvon, FUNCTIONS[model])(events_batch(rows, tracks=["P"]), stats, flagged, {})
    return price, stats.stats["PV_VEC"]


GRIDS = pytest.mark.parametrize(
    "spot, n_x, max_x", [(100.0, 300, 1.5), (0.37, 7, 0.2), (4321.5, 1, 3.0), (2.5, 1000, 0.07)]
)


@GRIDS
def test_black_scholes_nodes_are_where_a_share_is_worth_exp_x(spot, n_x, max_x):
    # One share paid at the valuation time is worth S = exp(x) at every node
    # and its price is the spot at the centre, all as the engine computes them.
    dataset = grid_dataset(spot, n_x, max_x)
    nodes = grid_nodes("blackscholes", dataset)
    price, pv_vec = per_node("blackscholes", [("P", 0, "+", 1.0, "S")], dataset)
    assert pv_vec.tolist() == [math.exp(x) for x in nodes.x]
    assert (nodes.centre, nodes.spot, nodes.spacing) == (n_x, price, max_x / n_x)
    assert price == pytest.approx(spot, rel=1e-15)
    assert np.diff(nodes.x) == pytest.approx(np.full(2 * n_x, -nodes.spacing), rel=1e-9)


@GRIDS
def test_both_grids_lay_the_same_nodes_about_their_centres(spot, n_x, max_x):
    dataset = grid_dataset(spot, n_x, max_x)
    black_scholes, hull_white = grid_nodes("blackscholes", dataset), grid_nodes("hullwhite", dataset)
    assert (hull_white.x + math.log(spot)).tolist() == black_scholes.x.tolist()
    assert hull_white.x == pytest.approx(np.linspace(max_x, -max_x, 2 * n_x + 1), rel=0, abs=1e-15 * max_x)
    assert (hull_white.spacing, hull_white.centre, hull_white.spot) == (black_scholes.spacing, n_x, None)


def test_hull_white_nodes_are_the_short_rate_less_its_drift():
    # A unit paid a day later is discounted at r = x + phi over that day: the
    # day's rate, less the node's coordinate, is the same phi at every node
    # (up to the day's drift and diffusion, of order a x dt).
    dataset = grid_dataset(n_x=40, max_x=0.1)
    nodes = grid_nodes("hullwhite", dataset)
    _, pv_vec = per_node("hullwhite", [("P", YEAR // 365, "+", 1.0, "USD")], dataset)
    phi = -np.log(pv_vec) * 365.0 - nodes.x
    assert phi[1:-1] == pytest.approx(np.full(nodes.x.size - 2, phi[nodes.centre]), abs=1e-4)
    assert phi[nodes.centre] == pytest.approx(0.05, abs=1e-4)


def without(section, key):
    def remove(dataset):
        del dataset[section][key]

    return remove


def setting(section, key, value):
    def change(dataset):
        dataset[section][key] = value

    return change


def dropping(key):
    def drop(dataset):
        del dataset[key]

    return drop


@pytest.mark.parametrize("model", FUNCTIONS)
@pytest.mark.parametrize(
    "breaking",
    [
        dropping("FD"),
        dropping("PRICING_TS"),
        setting("FD", "N_X", 0),
        setting("FD", "MAX_X", float("nan")),
        setting("FD", "TIMESTEP", "daily"),
        without("FD", "N_X"),
        setting("ASSETS", "S", ("FORWARDS", np.array([[0.0, -5.0], [50.0, 100.0]]))),
        without("ASSETS", "S"),
        without("HW", "MEANREV"),
    ],
    ids=["no-FD", "no-PRICING_TS", "N_X-0", "MAX_X-nan", "TIMESTEP-str", "no-N_X", "negative-spot", "no-asset",
         "no-MEANREV"],
)
def test_a_dataset_is_refused_as_a_run_on_it_is_refused(model, breaking):
    dataset = grid_dataset()
    breaking(dataset)
    try:
        getattr(_mirvon, FUNCTIONS[model])(events_batch([("P", YEAR, "+", 1.0, "USD")]), None, dataset, {})
    except Exception as run:
        with pytest.raises(type(run)) as info:
            GRID_NODES(model, dataset)
        assert str(info.value) == str(run)
    else:  # what the other model alone reads
        GRID_NODES(model, dataset)


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("fixed", {}), ValueError, "'blackscholes' or 'hullwhite', not 'fixed'"),
        ((b"hullwhite", {}), ValueError, "not b'hullwhite'"),
        (("hullwhite", [("FD", {})]), TypeError, "dataset"),
        (("hullwhite",), TypeError, "dataset"),
    ],
)
def test_arguments_that_name_no_grid(args, error, text):
    with pytest.raises(error, match=text):
        GRID_NODES(*args)


def test_a_grid_beyond_the_machine_is_refused_before_it_is_built():
    dataset = grid_dataset(n_x=2**40)
    with pytest.raises(MemoryError, match="A grid of 2199023255553 nodes"):
        GRID_NODES("hullwhite", dataset)


@pytest.mark.parametrize(
    "model, rows",
    [
        ("blackscholes", mirvon.exercise_rows("put", "exercise", [YEAR], [(100.0, "USD"), (-1.0, "S")])),
        ("hullwhite", [("zero", 5 * YEAR, "+", 1.0, "USD")]),
    ],
    ids=["blackscholes-put", "hullwhite-zero"],
)
def test_greeks_take_one_run_of_the_engine(model, rows, monkeypatch):
    name = FUNCTIONS[model]
    engine = getattr(_mirvon, name)
    runs = []

    def counted(*args):
        runs.append(args)
        return engine(*args)

    monkeypatch.setattr(_mirvon, name, counted)
    monkeypatch.setitem(pricing.ENGINES, model, pricing.ENGINES[model]._replace(function=counted))
    result = mirvon.price(rows, grid_dataset(n_x=200, max_x=1.5), model, greeks=True)
    assert len(runs) == 1
    assert result.delta is not None and result.delta != 0.0


def test_a_grid_cashflow_is_the_centre_nodes_not_the_mean_over_nodes():
    # A share paid in a year is worth exp(x) at each node when it pays: only
    # the centre node's value is the spot.
    dataset = grid_dataset(spot=100.0, n_x=100, max_x=1.0)
    result = mirvon.price([("P", YEAR, "+", 1.0, "S")], dataset, "blackscholes", statistics=["CASHFLOW"])
    nodes = grid_nodes("blackscholes", dataset)
    assert result.cashflows.column("value").to_pylist() == [nodes.spot]
    assert result.cashflow_paths.mean() > 1.1 * nodes.spot


def test_a_pv_vec_of_another_grid_gives_no_greeks():
    _, pv_vec = per_node("blackscholes", [("P", YEAR, "+", 1.0, "S")], grid_dataset(n_x=20))
    with pytest.raises(ValueError, match="41 values is not one of this grid's 61 nodes"):
        centre_derivatives("blackscholes", pv_vec, grid_dataset(n_x=30))
