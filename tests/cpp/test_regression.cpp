// The least-squares fit behind regressed exercise decisions.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "model/regression.hpp"

using namespace mirvon;

// Monomials in d variables up to total degree k number C(d+k, k), so 1,2 gives 3, 2,2 gives 6 and
// 3,4 gives 35; 10,10 gives 184756, over the third argument's bound of 1000, so no value comes
// back.
TEST(basis_size_counts_monomials_up_to_the_total_degree) {
    CHECK(polynomial_basis_size(1, 2, 100).value() == 3);
    CHECK(polynomial_basis_size(2, 2, 100).value() == 6);
    CHECK(polynomial_basis_size(3, 4, 100).value() == 35);
    CHECK(!polynomial_basis_size(10, 10, 1000));  // 184756 > 1000
}

TEST(fit_reproduces_a_polynomial_of_the_basis_exactly) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> z(0.0, 1.0);
    const std::size_t n = 500;
    Vec x(n), y(n), target(n);
    std::vector<std::size_t> paths;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 100.0 + 10.0 * z(rng);
        y[i] = z(rng);
        // The target is a combination of 1, x, y, x², xy and y², all in the degree-2 basis, so the
        // fit matches it to rounding.
        target[i] = 3.0 - 0.5 * x[i] + 0.01 * x[i] * x[i] + 2.0 * x[i] * y[i] - y[i] * y[i];
        // Only paths whose index is not a multiple of 3 are fitted, and the results come back one
        // per entry of paths, in that order.
        if (i % 3 != 0) paths.push_back(i);
    }
    const Vec regressors[] = {x, y};
    LeastSquaresFit fit(2);
    const auto fitted = fit.fit(regressors, target, paths);
    CHECK(fitted.size() == paths.size());
    for (std::size_t k = 0; k < paths.size(); ++k) CHECK_CLOSE(fitted[k], target[paths[k]], 1e-9);
}

TEST(fit_survives_a_constant_regressor_and_skips_paths_that_are_not_finite) {
    const std::size_t n = 50;
    // flat has a single element, the constant 4.0, whose powers repeat the intercept.
    Vec x(n), flat(1, 4.0), target(n);
    std::vector<std::size_t> paths;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(i);
        target[i] = 1.0 + 2.0 * x[i];
        paths.push_back(i);
    }
    // Path 7 is NaN, yet the check below still expects the line's value there, so the fit leaves
    // it out of the solve but still gives it a fitted value.
    target[7] = std::numeric_limits<double>::quiet_NaN();
    const Vec regressors[] = {x, flat};
    LeastSquaresFit fit(2);
    const auto fitted = fit.fit(regressors, target, paths);
    for (std::size_t i = 0; i < n; ++i) CHECK_CLOSE(fitted[i], 1.0 + 2.0 * x[i], 1e-9);

    // With no paths the result is empty rather than an error.
    const std::vector<std::size_t> none;
    const auto empty = LeastSquaresFit(1).fit(regressors, target, none);
    CHECK(empty.empty());
}
