"""Grid accuracy beside QuantLib's finite-difference engines at equal grid size.

For each product and grid, prints the error of our grid without and with its
opt-ins ("RANNACHER": 1 in "FD" for Black-Scholes, "PHI": "average" in "HW"
for Hull-White), and the error of QuantLib's engine with the same number of
space nodes (2 N_X + 1) and the same time step (Crank-Nicolson/Douglas, no
damping steps; for Black-Scholes also with 2 damping steps, QuantLib's own
smoothing). Errors are against independent references:

- Black-Scholes (S0 = K = 100, r = 5%, sigma = 20%, T = 1y): the closed forms
  of the European and the cash-or-nothing put; for the American put (exercise
  at every step date), QuantLib on two very fine grids, extrapolated.
- Hull-White (a = 0.1, sigma = 1%, a sloped curve fitted exactly by both):
  Jamshidian's closed form (QuantLib's JamshidianSwaptionEngine) for a put on
  a zero-coupon bond (a 5y x 6m caplet, as a one-period payer swaption), a
  5y cap of semi-annual caplets and a 5y x 5y annual payer swaption, all
  struck at 4%. QuantLib's engine is FdHullWhiteSwaptionEngine, one run per
  caplet; it values the swap at exercise from the bond formula, while our
  grid rolls the bonds back from their payments.

Our grids span +-MAX_X = 5 standard deviations of the grid variable at the
last exercise date; QuantLib's meshers choose their own span.

    python benchmarks/fd_accuracy.py [--quick]
"""

import argparse
import math
import sys

import numpy as np

import _mirvon
from mirvon.exercise import exercise_rows
from mirvon.timetable import MS_PER_YEAR, events_batch

try:
    import QuantLib as ql
except ImportError:  # pragma: no cover - the comparison needs it
    sys.exit("QuantLib is needed: pip install '.[bench]'")

DAY_MS = 86_400_000
TODAY = ql.Date(2, 1, 2023)
DC = ql.Actual365Fixed()

# ------------------------------------------------------------ Black-Scholes

SPOT = STRIKE = 100.0
RATE, VOL, YEARS = 0.05, 0.20, 1.0
BS_GRIDS = [(50, 10), (100, 25), (200, 50), (400, 100)]  # (N_X, steps)


def norm_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def bs_dataset(n_x, steps, options):
    horizon = 2.0
    return {
        "BASE": "USD",
        "PRICING_TS": 0,
        "ASSETS": {
            "USD": ("ZERO_RATES", np.array([[0.0, RATE], [horizon, RATE]])),
            "S": ("FORWARDS", np.array([[0.0, SPOT], [horizon, SPOT * math.exp(RATE * horizon)]])),
        },
        "FD": {"N_X": n_x, "MAX_X": 5.0 * VOL * math.sqrt(YEARS), "TIMESTEP": YEARS / steps, **options},
        "BS": {"VOL": VOL, "ASSET": "S"},
    }


def bs_rows(product, steps):
    t = round(YEARS * MS_PER_YEAR)
    if product == "European put":
        rows = [("P", t, ">", 0.0, "USD"), ("P", t, "+", STRIKE, "USD"), ("P", t, "+", -1.0, "S")]
    elif product == "digital put":
        # 1 below the strike, 0 above, 1/2 on it: a ramp far steeper than the grid.
        eps = 1e-6
        rows = [("P", t, "<", 1.0, "USD"), ("P", t, ">", 0.0, "USD"), ("P", t, "+", 0.5 + STRIKE / eps, "USD"),
                ("P", t, "+", -1.0 / eps, "S")]
    else:
        times = [k * t // steps for k in range(steps + 1)]
        rows = exercise_rows("P", "E", times, [(STRIKE, "USD"), (-1.0, "S")])
    return events_batch(rows, tracks=["P", "E"])


def bs_ours(product, n_x, steps, smoothing):
    options = {"RANNACHER": 1} if smoothing else {}
    return _mirvon.fd_blackscholes_price(bs_rows(product, steps), None, bs_dataset(n_x, steps, options), {})


def bs_quantlib(product, nodes, steps, damping):
    ql.Settings.instance().evaluationDate = TODAY
    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(ql.SimpleQuote(SPOT)),
        ql.YieldTermStructureHandle(ql.FlatForward(TODAY, 0.0, DC)),
        ql.YieldTermStructureHandle(ql.FlatForward(TODAY, RATE, DC)),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(TODAY, ql.NullCalendar(), VOL, DC)),
    )
    expiry = TODAY + int(round(365 * YEARS))
    if product == "digital put":
        payoff = ql.CashOrNothingPayoff(ql.Option.Put, STRIKE, 1.0)
    else:
        payoff = ql.PlainVanillaPayoff(ql.Option.Put, STRIKE)
    exercise = ql.AmericanExercise(TODAY, expiry) if product == "American put" else ql.EuropeanExercise(expiry)
    option = ql.VanillaOption(payoff, exercise)
    option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, steps, nodes, damping,
                                                           ql.FdmSchemeDesc.CrankNicolson()))
    return option.NPV()


def bs_reference(product, quick):
    d2 = (RATE - 0.5 * VOL * VOL) * YEARS / (VOL * math.sqrt(YEARS))
    d1 = d2 + VOL * math.sqrt(YEARS)
    if product == "European put":
        return STRIKE * math.exp(-RATE * YEARS) * norm_cdf(-d2) - SPOT * norm_cdf(-d1)
    if product == "digital put":
        return math.exp(-RATE * YEARS) * norm_cdf(-d2)
    # A second-order scheme: the finer price corrected by a third of its
    # distance from the coarser one.
    grids = [(1001, 2000), (2001, 4000)] if quick else [(2001, 4000), (4001, 8000)]
    coarse, fine = (bs_quantlib(product, nodes, steps, 2) for nodes, steps in grids)
    return fine + (fine - coarse) / 3.0


# --------------------------------------------------------------- Hull-White

MEANREV, HW_VOL, HW_STRIKE = 0.1, 0.01, 0.04
CURVE_DAYS = [0, 365, 1825, 3650, 10950]
CURVE_ZEROS = [0.02, 0.025, 0.035, 0.04, 0.045]
HW_GRIDS = [(50, 4), (100, 12), (200, 48)]  # (N_X, steps per year)


def curve_handle():
    dates = [TODAY + d for d in CURVE_DAYS]
    discounts = [math.exp(-z * d / 365.0) for z, d in zip(CURVE_ZEROS, CURVE_DAYS)]
    # Log-linear in the discount factor, as the engine interpolates t x zero rate.
    return ql.YieldTermStructureHandle(ql.DiscountCurve(dates, discounts, DC))


def swap_dates(start_months, end_months, period_months):
    schedule = ql.Schedule(TODAY + ql.Period(start_months, ql.Months), TODAY + ql.Period(end_months, ql.Months),
                           ql.Period(period_months, ql.Months), ql.NullCalendar(), ql.Unadjusted, ql.Unadjusted,
                           ql.DateGeneration.Forward, False)
    return list(schedule)


def quantlib_swaption(curve, dates, period_months):
    """A payer swaption exercised at dates[0] into the swap over `dates`,
    fixed and floating legs on the same dates, the index on the same curve."""
    schedule = ql.Schedule(ql.DateVector(dates), ql.NullCalendar(), ql.Unadjusted)
    index = ql.IborIndex("IDX", ql.Period(period_months, ql.Months), 0, ql.USDCurrency(), ql.NullCalendar(),
                         ql.Unadjusted, False, DC, curve)
    swap = ql.VanillaSwap(ql.Swap.Payer, 1.0, schedule, HW_STRIKE, DC, schedule, index, 0.0, DC)
    return ql.Swaption(swap, ql.EuropeanExercise(dates[0]))


def hw_products():
    """Each product as the swaptions QuantLib prices, one per option."""
    return {
        "bond option 5y x 6m": [(swap_dates(60, 66, 6), 6)],
        "cap 5y semi-annual": [(swap_dates(m, m + 6, 6), 6) for m in range(6, 60, 6)],
        "swaption 5y x 5y": [(swap_dates(60, 120, 12), 12)],
    }


def ms(date):
    return (date - TODAY) * DAY_MS


def hw_rows(swaptions):
    """Our contract: option k on track O<k> over the bond B<k> of its swap's
    fixed payments and notional, every option added to P at time 0."""
    rows, tracks = [], ["P"]
    for k, (dates, _) in enumerate(swaptions):
        option, bond = f"O{k}", f"B{k}"
        tracks += [option, bond]
        rows.append(("P", 0, "+", 1.0, option))
        expiry = ms(dates[0])
        # Rows of one time apply from the last up: 1 - bond, then the floor.
        rows += [(option, expiry, ">", 0.0, "USD"), (option, expiry, "+", 1.0, "USD"), (option, expiry, "+", -1.0, bond)]
        for begin, end in zip(dates, dates[1:]):
            coupon = HW_STRIKE * (end - begin) / 365.0
            rows.append((bond, ms(end), "+", coupon + (1.0 if end == dates[-1] else 0.0), "USD"))
    rows.sort(key=lambda row: row[1])
    return events_batch(rows, tracks=tracks)


def hw_dataset(n_x, steps_per_year, last_expiry, options):
    sd = HW_VOL * math.sqrt((1 - math.exp(-2 * MEANREV * last_expiry)) / (2 * MEANREV))
    return {
        "BASE": "USD",
        "PRICING_TS": 0,
        "ASSETS": {"USD": ("ZERO_RATES", np.array([[d / 365.0, z] for d, z in zip(CURVE_DAYS, CURVE_ZEROS)]))},
        "FD": {"N_X": n_x, "MAX_X": 5.0 * sd, "TIMESTEP": 1.0 / steps_per_year},
        "HW": {"MEANREV": MEANREV, "VOL": HW_VOL, **options},
    }


def hw_errors(name, swaptions, n_x, steps_per_year):
    curve = curve_handle()
    model = ql.HullWhite(curve, MEANREV, HW_VOL)
    reference = quantlib = 0.0
    for dates, period in swaptions:
        swaption = quantlib_swaption(curve, dates, period)
        swaption.setPricingEngine(ql.JamshidianSwaptionEngine(model))
        reference += swaption.NPV()
        steps = max(1, round(steps_per_year * DC.yearFraction(TODAY, dates[0])))
        swaption.setPricingEngine(ql.FdHullWhiteSwaptionEngine(model, steps, 2 * n_x + 1, 0))
        quantlib += swaption.NPV()
    last_expiry = max(DC.yearFraction(TODAY, dates[0]) for dates, _ in swaptions)
    batch = hw_rows(swaptions)
    ours = {rule: _mirvon.fd_hullwhite_price(batch, None, hw_dataset(n_x, steps_per_year, last_expiry, {"PHI": rule}), {})
            for rule in ("start", "average")}
    return reference, ours["start"] - reference, ours["average"] - reference, quantlib - reference


def ratio(ours, theirs):
    return abs(ours) / abs(theirs) if theirs else math.inf


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="coarser grids and a cheaper American reference")
    args = parser.parse_args()
    bs_grids = BS_GRIDS[:3] if args.quick else BS_GRIDS

    print("Black-Scholes, S0 = K = 100, r = 5%, sigma = 20%, T = 1y; errors against the references above")
    header = (f"{'product':<14} {'N_X':>4} {'steps':>5} | {'ours':>9} {'RANNACHER 1':>11} | {'QuantLib':>9} "
              f"{'QL damped':>9} | {'ours/QL':>7} {'opt-in/QL':>9}")
    print(header)
    print("-" * len(header))
    for product in ("European put", "digital put", "American put"):
        reference = bs_reference(product, args.quick)
        for n_x, steps in bs_grids:
            plain, smooth = (bs_ours(product, n_x, steps, s) - reference for s in (False, True))
            ql_plain, ql_damped = (bs_quantlib(product, 2 * n_x + 1, steps, d) - reference for d in (0, 2))
            print(f"{product:<14} {n_x:>4} {steps:>5} | {plain:>+9.2e} {smooth:>+11.2e} | {ql_plain:>+9.2e} "
                  f"{ql_damped:>+9.2e} | {ratio(plain, ql_plain):>7.2f} {ratio(smooth, ql_plain):>9.2f}")
            print(f"RESULT fd_accuracy bs {product} {n_x}x{steps} error ours / QuantLib: {ratio(plain, ql_plain):.2f} x")
            print(f"RESULT fd_accuracy bs {product} {n_x}x{steps} error RANNACHER 1 / QuantLib: "
                  f"{ratio(smooth, ql_plain):.2f} x")
    print()
    print(f"Hull-White, a = {MEANREV:g}, sigma = {HW_VOL:g}, sloped curve, strike {HW_STRIKE:g}; "
          "errors per unit notional against Jamshidian's closed form")
    header = (f"{'product':<20} {'N_X':>4} {'st/y':>4} | {'price':>9} | {'PHI start':>10} {'average':>10} | "
              f"{'QuantLib':>10} | {'start/QL':>8} {'average/QL':>10}")
    print(header)
    print("-" * len(header))
    for name, swaptions in hw_products().items():
        for n_x, per_year in (HW_GRIDS[:2] if args.quick else HW_GRIDS):
            price, start, average, theirs = hw_errors(name, swaptions, n_x, per_year)
            print(f"{name:<20} {n_x:>4} {per_year:>4} | {price:>9.6f} | {start:>+10.2e} {average:>+10.2e} | "
                  f"{theirs:>+10.2e} | {ratio(start, theirs):>8.2f} {ratio(average, theirs):>10.2f}")
            print(f"RESULT fd_accuracy hw {name} {n_x}x{per_year}/y error PHI start / QuantLib: "
                  f"{ratio(start, theirs):.2f} x")
            print(f"RESULT fd_accuracy hw {name} {n_x}x{per_year}/y error PHI average / QuantLib: "
                  f"{ratio(average, theirs):.2f} x")


if __name__ == "__main__":
    main()
