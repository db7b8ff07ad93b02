// Interpolation over a curve's nodes, as every asset and discount curve uses it.
#include <cmath>
#include <limits>
#include <random>

#include "check.hpp"
#include "market/assets.hpp"

using namespace mirvon;

TEST(interpolation_is_exact_at_nodes_linear_between_and_absent_outside) {
    const auto curve = LinearInterpolator::create(Vec{0.0, 1.0, 3.0}, Vec{0.0, 2.0, 1.0}).value();
    CHECK(curve.at(0.0) == 0.0 && curve.at(1.0) == 2.0 && curve.at(3.0) == 1.0);
    CHECK_CLOSE(*curve.at(0.25), 0.5, 1e-15);
    CHECK_CLOSE(*curve.at(2.0), 1.5, 1e-15);
    CHECK(!curve.at(-1e-12) && !curve.at(3.0 + 1e-12));
    CHECK(!curve.at(std::numeric_limits<double>::quiet_NaN()));
    CHECK(curve.slope_over(1.0, 3.0) == -0.5);
    CHECK(!curve.slope_over(0.5, 1.5));  // two pieces
    CHECK(!LinearInterpolator::create(Vec{0.0, 1.0, 1.0}, Vec{0.0, 1.0, 2.0}));
    CHECK(!LinearInterpolator::create(Vec{0.0, 2.0, 1.0}, Vec{0.0, 1.0, 2.0}));
}

TEST(lookups_that_resume_at_the_last_segment_agree_with_fresh_ones) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> step(0.01, 1.0);
    Vec xs{0.0}, ys{0.0};
    for (int i = 0; i < 40; ++i) {
        xs.push_back(xs.back() + step(rng));
        ys.push_back(step(rng));
    }
    const auto curve = LinearInterpolator::create(xs, ys).value();
    std::uniform_real_distribution<double> anywhere(0.0, xs.back());
    std::size_t segment = 0;
    double x = 0.0;
    for (int i = 0; i < 2000; ++i) {
        // Runs forward in time, with a jump to anywhere now and then.
        x = i % 50 == 0 ? anywhere(rng) : std::min(xs.back(), x + 0.1 * step(rng));
        CHECK(curve.at(x, segment) == curve.at(x));
    }
    for (std::size_t i = 0; i < xs.size(); ++i) CHECK(curve.at(xs[i], segment) == ys[i]);
}

TEST(a_log_curve_runs_through_the_origin_before_its_first_node) {
    const auto curve = AssetLogFwd::create(Vec{1.0, 2.0}, Vec{-0.05, -0.12}, ForwardKind::Base, Quote::ZeroRate).value();
    CHECK_CLOSE(curve.log_value(0.5).value(), -0.025, 1e-15);
    CHECK_CLOSE(curve.log_value(1.5).value(), -0.085, 1e-15);
    CHECK(!curve.log_value(2.5));
    // The rate over a step inside one piece is that piece's slope, bit for bit.
    CHECK(curve.rate(1.25, 1.75).value() == curve.rate(1.5, 1.9).value());
    // One node is enough: the straight line from the origin up to it.
    const auto single = AssetLogFwd::create(Vec{2.0}, Vec{-0.1}, ForwardKind::Base, Quote::ZeroRate).value();
    CHECK_CLOSE(single.log_value(1.0).value(), -0.05, 1e-15);
    CHECK(single.log_value(2.0).value() == -0.1 && !single.log_value(2.5));
}
