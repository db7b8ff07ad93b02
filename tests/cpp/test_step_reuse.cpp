// The grid's backward pass reuses the matrices and elimination of a step
// that repeats. A step is reused only when the numbers its matrices are built
// from agree bit for bit, so reuse must change no value at any node.
#include <algorithm>
#include <cmath>
#include <functional>

#include "check.hpp"
#include "events_fixture.hpp"
#include "fd/black_scholes.hpp"
#include "fd/hull_white.hpp"

using namespace mirvon;
using mirvon::testing::Contract;
using mirvon::testing::Row;

namespace {

constexpr std::int64_t YEAR = 31'536'000'000;  // ms in a 365-day year
constexpr double STRIKE = 100.0, SPOT = 100.0, RATE = 0.05;

// ---------------------------------------------------------------- markets

struct Knot {
    double t, value;
};

// A curve as the dataset quotes it: zero rates (log-value r t) or forwards (ln F).
AssetLogFwd curve(const std::vector<Knot>& knots, Quote quote, ForwardKind kind) {
    Vec times, log_values;
    for (const Knot& k : knots) {
        times.push_back(k.t);
        log_values.push_back(quote == Quote::ZeroRate ? k.value * k.t : std::log(k.value));
    }
    return AssetLogFwd::create(times, log_values, kind, quote).value();
}

std::vector<Knot> flat(double value) { return {{0.0, value}, {50.0, value}}; }

// Knots on lattice times, between them and on event times, so that steps lie
// inside a segment, end on a knot or straddle one; the rate curve and the
// forward curve change slope at different times.
std::vector<Knot> segmented_rates() {
    std::vector<Knot> knots;
    for (double t : {0.0, 0.05, 0.1, 0.137, 0.25, 0.3, 1 / 3.0, 0.5, 0.61, 0.75, 0.9, 1.0, 1.7, 3.0})
        knots.push_back({t, 0.03 + 0.01 * std::sin(7.0 * t)});
    return knots;
}

std::vector<Knot> segmented_forwards() {
    std::vector<Knot> knots;
    for (double t : {0.0, 0.02, 0.2, 0.41, 0.5, 0.66, 0.8, 0.93, 1.5, 3.0})
        knots.push_back({t, SPOT * std::exp(0.04 * t + 0.003 * std::cos(11.0 * t))});
    return knots;
}

enum class Market { Flat, Segmented, ZeroRate, Sloped };

Assets assets(Market market, bool with_asset) {
    std::unordered_map<std::string, AssetLogFwd> by_name;
    const double rate = market == Market::ZeroRate ? 0.0 : RATE;
    std::vector<Knot> rates = flat(rate);
    if (market == Market::Segmented) rates = segmented_rates();
    if (market == Market::Sloped) rates = {{0.0, 0.02}, {1.0, 0.025}, {5.0, 0.035}, {10.0, 0.04}, {30.0, 0.045}};
    by_name.emplace("USD", curve(rates, Quote::ZeroRate, ForwardKind::Base));
    if (with_asset) {
        const std::vector<Knot> forwards = market == Market::Segmented
                                               ? segmented_forwards()
                                               : std::vector<Knot>{{0.0, SPOT}, {50.0, SPOT * std::exp(rate * 50.0)}};
        by_name.emplace("S", curve(forwards, Quote::Forward, ForwardKind::Forward));
    }
    return Assets("USD", std::move(by_name));
}

FdParams grid(Assets market, std::size_t n_x, double max_x, double timestep, std::size_t rannacher) {
    return FdParams{std::move(market), n_x, max_x, 2 * n_x + 1, timestep, 0, 0, rannacher};
}

BlackScholesCN black_scholes(Market market, double timestep, std::size_t rannacher) {
    return BlackScholesCN(grid(assets(market, true), 60, 1.0, timestep, rannacher), "S", 0.2);
}

HullWhiteCN hull_white(Market market, double timestep, std::size_t rannacher, PhiRule phi, double vol) {
    return HullWhiteCN(grid(assets(market, false), 100, 0.1, timestep, rannacher), 0.1, vol, phi);
}

// -------------------------------------------------------------- contracts

// The holder "P" may take the value of track "E", K - S, at each date.
std::vector<Row> exercise(const std::vector<std::int64_t>& dates) {
    std::vector<Row> rows;
    for (std::size_t n = 0; n < dates.size(); ++n) {
        const std::int64_t t = dates[n];
        rows.push_back({"P", t, ">", 1.0, "E"});
        rows.push_back({"E", t, "+", STRIKE, "USD"});
        rows.push_back({"E", t, "+", -1.0, "S"});
        if (n + 1 < dates.size()) rows.push_back({"E", t, "+", -1.0, "E"});
    }
    return rows;
}

std::vector<Row> american_put(int steps) {
    std::vector<std::int64_t> dates;
    for (int k = 0; k <= steps; ++k) dates.push_back(k * YEAR / steps);
    return exercise(dates);
}

// Exercise dates that a timestep of 1/100 misses, plus a payment between them.
std::vector<Row> off_lattice_put(int n) {
    std::vector<std::int64_t> dates;
    for (int k = 0; k <= n; ++k)
        dates.push_back(std::llround(static_cast<double>(YEAR) * std::pow(static_cast<double>(k) / n, 1.3)) + 7 * k);
    std::vector<Row> rows = exercise(dates);
    rows.push_back({"P", YEAR / 3 + 17, "+", 1.0, "S"});
    return rows;
}

// A European put, and a payment at 3/8 of a year. Without rates the step from
// 0.5 down to the payment has the length and market data of each
// implicit-Euler half of the step after the payoff, and must not be taken
// for it.
std::vector<Row> put_and_payment() {
    return {{"P", YEAR, ">", 0.0, "USD"}, {"P", YEAR, "+", STRIKE, "USD"}, {"P", YEAR, "+", -1.0, "S"},
            {"P", 3 * YEAR / 8, "+", 1.0, "S"}};
}

// A call at 0.97 on a bond that pays 1 in a year, expiring in half a year.
std::vector<Row> bond_option() {
    return {{"P", YEAR / 2, ">", 0.0, "USD"}, {"P", YEAR / 2, "+", -0.97, "USD"}, {"P", YEAR / 2, "+", 1.0, "B"},
            {"B", YEAR, "+", 1.0, "USD"}};
}

std::vector<Row> by_time(std::vector<Row> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.time < b.time; });
    return rows;
}

// ------------------------------------------------------------------ runs

// A model that counts the steps whose matrices it is asked to build.
class CountingModel final : public FDCN {
public:
    explicit CountingModel(const FDCN& inner) : inner_(inner) {}
    const FdParams& params() const override { return inner_.params(); }
    std::expected<FdState, ModelError> create_state_cn(std::int64_t ts) const override {
        return inner_.create_state_cn(ts);
    }
    std::expected<StepTerms, ModelError> step_terms(const FdState& state, std::int64_t t0) const override {
        return inner_.step_terms(state, t0);
    }
    void cn_coefficients(const FdState& state, const StepTerms& terms, CnMatrices& out) const override {
        ++built;
        inner_.cn_coefficients(state, terms, out);
    }
    const Vec* get_model_val_cn(const FdState& state, const std::string& name) const override {
        return inner_.get_model_val_cn(state, name);
    }
    mutable int built = 0;

private:
    const FDCN& inner_;
};

struct Case {
    const char* name;
    std::function<std::unique_ptr<FDCN>(std::size_t rannacher)> model;
    std::vector<Row> rows;
    std::vector<std::string> tracks;
    // Whether any two steps have the same terms. Hull-White's phi takes the
    // convexity at each step's own time, so with volatility no step repeats,
    // and the cache must not take one for another.
    bool repeats = true;
};

std::vector<Case> cases() {
    using M = std::unique_ptr<FDCN>;
    auto bs = [](Market market, double timestep) {
        return [=](std::size_t r) -> M { return std::make_unique<BlackScholesCN>(black_scholes(market, timestep, r)); };
    };
    auto hw = [](Market market, double timestep, PhiRule phi, double vol = 0.01) {
        return [=](std::size_t r) -> M {
            return std::make_unique<HullWhiteCN>(hull_white(market, timestep, r, phi, vol));
        };
    };
    const std::vector<std::string> put_tracks{"P", "E"}, bond_tracks{"P", "B"};
    return {
        {"bs-flat", bs(Market::Flat, 1 / 50.0), american_put(50), put_tracks},
        {"bs-flat-off-lattice", bs(Market::Flat, 0.01), off_lattice_put(12), put_tracks},
        {"bs-segmented", bs(Market::Segmented, 1 / 200.0), american_put(50), put_tracks},
        {"bs-segmented-off-lattice", bs(Market::Segmented, 0.01), off_lattice_put(12), put_tracks},
        {"bs-segmented-off-lattice-by-time", bs(Market::Segmented, 0.01), by_time(off_lattice_put(12)), put_tracks},
        {"bs-segmented-american", bs(Market::Segmented, 0.013), american_put(20), put_tracks},
        {"bs-same-terms-other-scheme", bs(Market::ZeroRate, 0.25), by_time(put_and_payment()), put_tracks},
        {"hw-sloped", hw(Market::Sloped, 1 / 48.0, PhiRule::Start), bond_option(), bond_tracks, false},
        {"hw-segmented-off-lattice", hw(Market::Segmented, 0.0123, PhiRule::Start), bond_option(), bond_tracks, false},
        {"hw-segmented-phi-average", hw(Market::Segmented, 0.0123, PhiRule::Average), bond_option(), bond_tracks,
         false},
        {"hw-no-volatility", hw(Market::Segmented, 0.0123, PhiRule::Start, 0.0), bond_option(), bond_tracks},
        {"hw-no-volatility-phi-average", hw(Market::Segmented, 0.0123, PhiRule::Average, 0.0), bond_option(),
         bond_tracks},
    };
}

}  // namespace

TEST(reusing_repeated_steps_changes_no_value_at_any_node) {
    for (const Case& c : cases()) {
        const Contract contract(c.rows, c.tracks);
        // Without smoothing, and with the first step after each event cut
        // into 2 or 6 implicit-Euler steps.
        for (std::size_t rannacher : {0, 1, 3}) {
            const auto model = c.model(rannacher);
            CountingModel reusing(*model), rebuilding(*model);
            auto reused = calculate_fd(reusing, contract.timetable, {.reuse_repeated_steps = true}).value();
            auto rebuilt = calculate_fd(rebuilding, contract.timetable, {.reuse_repeated_steps = false}).value();
            const std::string where = std::string(c.name) + ", smoothing " + std::to_string(rannacher);
            // Where steps repeat the comparison is not between two fresh builds.
            CHECK_IN(c.repeats ? reusing.built < rebuilding.built : reusing.built == rebuilding.built, where);
            CHECK_IN(price_fd(*model, reused).value() == price_fd(*model, rebuilt).value(), where);
            CHECK_IN(reused.pvs_by_track_mut().size() == rebuilt.pvs_by_track_mut().size(), where);
            for (const auto& [track, pv] : reused.pvs_by_track_mut())
                CHECK_IN(pv == *rebuilt.pv_vec(track).value(), where + ", track " + std::to_string(track));
        }
    }
}
