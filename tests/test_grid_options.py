"""The grid's two optional keys: "RANNACHER" in "FD" (implicit-Euler steps
after each event) and "PHI" in "HW" (phi averaged over each step).

A dataset without them must price exactly as before they existed; with them,
a kinked or discontinuous payoff must come out smooth and converge at second
order, and a Hull-White bond must converge to its curve at second order.
"""

import hashlib
import math

import numpy as np
import pytest

import _mirvon
from conftest import YEAR, Recorder, events_batch
from test_grid import (
    BOND_OPTION, PARSE_PREFIX, MODEL_PREFIX, RATE, SPOT, STRIKE, VOL, T, american_put, bs_dataset,
    hw_dataset, norm_cdf, off_lattice_put, price_bs, price_hw, reference_bs_explicit, reference_bs_step,
    segmented, sloped_discount, vanilla,
)


def with_rannacher(dataset, n):
    dataset["FD"]["RANNACHER"] = n
    return dataset


def with_phi(dataset, rule):
    dataset["HW"]["PHI"] = rule
    return dataset


# ------------------------------------------------------ absent means unchanged

# Prices (as float.hex) and a digest of every node of PV_VEC, taken before
# either key existed.
BEFORE = {
    "bs-european": ("0x1.644f0a3b9dec8p+2", "27e63c950d0c15c580faabcedff3d53a"),
    "bs-american-segmented": ("0x1.9e83137909845p+2", "eb00c9796eb65ba31802e9bc30cfbb72"),
    "bs-off-lattice": ("0x1.8ff5572e05d94p+6", "0af54e040758b46422352244318bb797"),
    "hw-bond-option": ("0x1.1c6c3877c58e9p-6", "1462f70a8508593c60d7ef95b51cebd9"),
    "hw-segmented-off-lattice": ("0x1.c290c8729e49bp-8", "ce71fed6dfaea76bf91d96b8af0127f0"),
}

CONTRACTS = {
    "bs-european": (_mirvon.fd_blackscholes_price, vanilla("put", T), ["P", "E"],
                    lambda: bs_dataset(n_x=60, timestep=0.05)),
    "bs-american-segmented": (_mirvon.fd_blackscholes_price, american_put(50), ["P", "E"],
                              lambda: segmented(bs_dataset(n_x=60, timestep=1 / 200))),
    "bs-off-lattice": (_mirvon.fd_blackscholes_price, off_lattice_put(12), ["P", "E"],
                       lambda: segmented(bs_dataset(n_x=60, timestep=0.01))),
    "hw-bond-option": (_mirvon.fd_hullwhite_price, BOND_OPTION, ["P", "B"], lambda: hw_dataset(timestep=1 / 48)),
    "hw-segmented-off-lattice": (_mirvon.fd_hullwhite_price, BOND_OPTION, ["P", "B"],
                                 lambda: segmented(hw_dataset(timestep=0.0123), asset=False)),
}


def price_and_digest(name, adjust=lambda dataset: dataset):
    engine, rows, tracks, make_dataset = CONTRACTS[name]
    dataset = adjust(make_dataset())
    dataset["FD"]["FLAGS"] = 1
    recorder = Recorder()
    price = engine(events_batch(rows, tracks=tracks), recorder, dataset, {})
    return price.hex(), hashlib.sha256(recorder.get("PV_VEC").tobytes()).hexdigest()[:32]


def with_defaults_spelled_out(dataset):
    dataset["FD"]["RANNACHER"] = 0
    if "HW" in dataset:
        dataset["HW"]["PHI"] = "start"
    return dataset


@pytest.mark.parametrize("name", sorted(BEFORE))
@pytest.mark.parametrize("adjust", [lambda d: d, with_defaults_spelled_out], ids=["absent", "defaults"])
def test_without_the_options_every_node_is_as_before(name, adjust):
    assert price_and_digest(name, adjust) == BEFORE[name]


# ------------------------------------------------------------ reading the keys

@pytest.mark.parametrize(
    "section, key, value, cause",
    [
        ("FD", "RANNACHER", -1, "Error in value of RANNACHER, likely incorrect type. caused by \n"
                                "OverflowError: can't convert negative int to unsigned"),
        ("FD", "RANNACHER", 1.5, "Error in value of RANNACHER, likely incorrect type. caused by \n"
                                 "TypeError: 'float' object cannot be interpreted as an integer"),
        ("FD", "RANNACHER", 2**63, f"Invalid value '{2**63}' for key 'RANNACHER'"),  # 2n cannot be counted
        ("HW", "PHI", "middle", "Invalid value 'middle' for key 'PHI'"),
        ("HW", "PHI", 1, "Error in value of PHI, likely incorrect type. caused by \n"
                         "TypeError: 'int' object cannot be converted to 'str'"),
    ],
)
def test_invalid_values_are_refused_like_the_other_keys(section, key, value, cause):
    dataset = hw_dataset()
    dataset[section][key] = value
    with pytest.raises(RuntimeError) as info:
        price_hw([("P", T, "+", 1.0, "USD")], dataset)
    assert str(info.value) == PARSE_PREFIX + cause


def test_the_work_of_the_extra_steps_counts_against_the_budget():
    # One event, 48 lattice steps: well within the budget, until its first
    # step becomes a billion implicit-Euler steps.
    rows = [("P", T, "+", 1.0, "USD")]
    dataset = hw_dataset()
    price_hw(rows, with_rannacher(dataset, 1000))
    with pytest.raises(RuntimeError) as info:
        price_hw(rows, with_rannacher(dataset, 10**9))
    assert str(info.value).startswith(MODEL_PREFIX + "The grid would take about ")
    assert str(info.value).endswith("; use a longer TIMESTEP, a smaller N_X or a smaller RANNACHER")


# ------------------------------------------------------------------- RANNACHER

@pytest.mark.parametrize("n", [1, 2])
def test_smoothing_is_the_implicit_euler_steps_it_describes(n):
    # A put on a grid of 21 nodes: the step after the payoff is cut into 2n
    # implicit-Euler steps, (I - h L)^-1 each with h = dt / 2n; the rest are
    # Crank-Nicolson, down to a shorter last step.
    n_x, max_x, timestep = 10, 0.6, 0.13
    dx = max_x / n_x
    spots = SPOT * np.exp(max_x - np.arange(2 * n_x + 1) * dx)
    drift = math.log(SPOT * math.exp(RATE * 50.0) / SPOT) / 50.0
    delta = int(timestep * YEAR)
    times = list(range(T - delta, 0, -delta)) + [0]
    recorder = Recorder()
    price_bs(vanilla("put", T), with_rannacher(bs_dataset(n_x=n_x, max_x=max_x, timestep=timestep, flags=1), n),
             recorder)
    v = np.maximum(STRIKE - spots, 0.0)
    assert delta % (2 * n) == 0  # equal parts of whole milliseconds
    h = delta / (2 * n) / YEAR
    q = -2 * np.eye(len(v)) - reference_bs_explicit(len(v), 2 * h, dx, RATE, drift)  # -(I - h L)
    for _ in range(2 * n):
        v = np.linalg.solve(q, -v)
    for t1, t0 in zip(times, times[1:]):
        v = reference_bs_step(v, (t1 - t0) / YEAR, dx, RATE, drift)
    np.testing.assert_allclose(recorder.get("PV_VEC"), v, rtol=1e-12, atol=1e-12 * STRIKE)


def put_values(n, timestep, n_x=400, max_x=2.0):
    recorder = Recorder()
    price_bs(vanilla("put", T), with_rannacher(bs_dataset(n_x=n_x, max_x=max_x, timestep=timestep, flags=1), n),
             recorder)
    return recorder.get("PV_VEC")


@pytest.mark.parametrize("n_x, timestep", [(400, 0.5), (400, 0.25), (800, 0.1)])
def test_large_steps_give_a_put_monotone_in_the_spot(n_x, timestep):
    # sigma^2 dt / dx^2 is 400 to 800 here. Crank-Nicolson damps the modes
    # the strike's kink excites by a factor near -1 per step, so they ring:
    # the put's value is not monotone in the spot. Implicit-Euler steps after
    # the payoff damp them at once.
    assert np.any(np.diff(put_values(0, timestep, n_x)) < 0.0)  # nodes run from the highest spot down
    for n in (1, 2):
        values = put_values(n, timestep, n_x)
        assert np.all(np.diff(values) >= 0.0)
        # Non-negative but for the top node: its row has no diffusion and a
        # one-sided drift difference against the node below, which pulls it
        # under zero by about that node's value. The grid spans 10 standard
        # deviations, so that is far below 1e-10 here.
        assert values.min() >= -1e-10


def digital_put(t, eps=1e-6):
    """1 below the strike, 0 above it and 1/2 on it: a ramp far steeper than
    any grid, cut at 0 and 1. Rows of one time apply from the last up."""
    return [("P", t, "<", 1.0, "USD"), ("P", t, ">", 0.0, "USD"), ("P", t, "+", 0.5 + STRIKE / eps, "USD"),
            ("P", t, "+", -1.0 / eps, "S")]


@pytest.mark.parametrize("n", [1, 2])
def test_a_digital_converges_at_second_order(n):
    # dx and dt halve together from one grid to the next; a second-order
    # scheme's error falls fourfold each time. Crank-Nicolson alone falls
    # behind as the grid refines, since its undamped modes from the jump
    # shrink only with dt / dx.
    reference = math.exp(-RATE) * norm_cdf(-(RATE - 0.5 * VOL**2) / VOL)

    def errors(smoothing):
        return [price_bs(digital_put(T), with_rannacher(bs_dataset(n_x=50 * 2**k, max_x=1.5,
                                                                   timestep=0.1 / 2**k), smoothing)) - reference
                for k in range(5)]

    smoothed, plain = errors(n), errors(0)
    ratios = [coarse / fine for coarse, fine in zip(smoothed, smoothed[1:])]
    assert all(3.8 < r < 4.2 for r in ratios), (smoothed, ratios)
    assert abs(smoothed[-1]) < 1e-6
    assert plain[-2] / plain[-1] < 3.0


# ------------------------------------------------------------------------- PHI

@pytest.mark.parametrize("meanrev, vol, years", [(0.1, 0.01, 10), (1.0, 0.02, 5)])
@pytest.mark.parametrize("rule, order", [("start", 1), ("average", 2)])
def test_zero_coupon_bond_converges_to_the_curve(meanrev, vol, years, rule, order):
    # The model fits the initial curve, so a bond must come back to the
    # curve's discount factor. Phi at a step's start misses the integrated
    # rate by a term proportional to dt; averaged over the step, what is left
    # is Crank-Nicolson's dt^2. A fine grid in x keeps its own error below.
    errors = [
        price_hw([("P", years * YEAR, "+", 1.0, "USD")],
                 with_phi(hw_dataset(meanrev, vol, n_x=200, max_x=0.2, timestep=1 / steps), rule))
        - sloped_discount(years)
        for steps in (2, 4, 8, 16)
    ]
    ratios = [coarse / fine for coarse, fine in zip(errors, errors[1:])]
    assert all(abs(r - 2**order) < 0.15 * 2**order for r in ratios), (errors, ratios)


def bond_option_closed_form(meanrev, vol, strike, expiry, maturity):
    """A call on the zero-coupon bond maturing at `maturity`, expiring at
    `expiry`, in the Hull-White model fitted to the sloped curve."""
    p_expiry, p_maturity = sloped_discount(expiry), sloped_discount(maturity)
    sigma_p = (vol / meanrev * (1 - math.exp(-meanrev * (maturity - expiry)))
               * math.sqrt((1 - math.exp(-2 * meanrev * expiry)) / (2 * meanrev)))
    h = math.log(p_maturity / (strike * p_expiry)) / sigma_p + sigma_p / 2
    return p_maturity * norm_cdf(h) - strike * p_expiry * norm_cdf(h - sigma_p)


def test_averaged_phi_prices_a_bond_option_closer_to_its_closed_form():
    meanrev, vol = 0.1, 0.01
    reference = bond_option_closed_form(meanrev, vol, 0.97, 0.5, 1.0)
    errors = {
        rule: abs(price_hw(BOND_OPTION, with_phi(hw_dataset(meanrev, vol, n_x=200, max_x=0.1, timestep=1 / 12), rule),
                           tracks=("P", "B")) - reference)
        for rule in ("start", "average")
    }
    assert errors["average"] < errors["start"] / 4, errors
