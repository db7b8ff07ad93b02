// The Crank-Nicolson sweep v := Q^-1 (P v) against a dense solve, and the
// step cache that lets repeated steps reuse their matrices.
#include <random>
#include <vector>

#include "check.hpp"
#include "fd/step_cache.hpp"
#include "fd/tridiagonal.hpp"

using namespace mirvon;

namespace {

Tridiagonal random_matrix(std::size_t n, std::mt19937_64& rng, double dominance) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Tridiagonal m(n);
    for (std::size_t i = 0; i < n; ++i) {
        m.lower[i] = i > 0 ? u(rng) : 0.0;
        m.upper[i] = i + 1 < n ? u(rng) : 0.0;
        m.diag[i] = dominance + u(rng);
    }
    return m;
}

// Q^-1 (P v) by Gaussian elimination with partial pivoting on the dense matrices.
Vec dense_step(const Tridiagonal& p, const Tridiagonal& q, const Vec& v) {
    const std::size_t n = v.size();
    std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        double y = p.diag[i] * v[i];
        if (i > 0) y += p.lower[i] * v[i - 1];
        if (i + 1 < n) y += p.upper[i] * v[i + 1];
        a[i][n] = y;
        a[i][i] = q.diag[i];
        if (i > 0) a[i][i - 1] = q.lower[i];
        if (i + 1 < n) a[i][i + 1] = q.upper[i];
    }
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        std::swap(a[c], a[pivot]);
        for (std::size_t r = c + 1; r < n; ++r) {
            const double f = a[r][c] / a[c][c];
            for (std::size_t k = c; k <= n; ++k) a[r][k] -= f * a[c][k];
        }
    }
    Vec x(n);
    for (std::size_t r = n; r-- > 0;) {
        double s = a[r][n];
        for (std::size_t k = r + 1; k < n; ++k) s -= a[r][k] * x[k];
        x[r] = s / a[r][r];
    }
    return x;
}

Vec random_vector(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    Vec v(n);
    for (double& x : v) x = u(rng);
    return v;
}

}  // namespace

TEST(sweep_solves_one_step_like_a_dense_solve) {
    std::mt19937_64 rng(11);
    for (std::size_t n : {1, 2, 3, 4, 5, 8, 21, 64}) {
        const Tridiagonal p = random_matrix(n, rng, 1.0), q = random_matrix(n, rng, 4.0);
        const Vec v = random_vector(n, rng), u = random_vector(n, rng);
        Elimination elim;
        Vec one = v;
        cn_sweep(p, q, elim, one);
        const Vec expected_v = dense_step(p, q, v), expected_u = dense_step(p, q, u);
        for (std::size_t i = 0; i < n; ++i) CHECK_CLOSE(one[i], expected_v[i], 1e-12);
        // A second sweep reuses the elimination the first worked out; the pair
        // form solves two vectors in one pass.
        Vec a = v, b = u;
        cn_sweep(p, q, elim, a, b);
        CHECK(a == one);
        for (std::size_t i = 0; i < n; ++i) CHECK_CLOSE(b[i], expected_u[i], 1e-12);
    }
}

TEST(sweep_prepares_the_next_steps_elimination_on_the_way) {
    std::mt19937_64 rng(3);
    const std::size_t n = 17;
    const Tridiagonal p = random_matrix(n, rng, 1.0), q = random_matrix(n, rng, 4.0);
    const Tridiagonal q_next = random_matrix(n, rng, 5.0);
    Elimination elim, next, fresh;
    Vec v = random_vector(n, rng);
    cn_sweep(p, q, elim, v, &q_next, &next);
    // Whatever elimination the next step got this way solves like a fresh one.
    Vec w = random_vector(n, rng), w_fresh = w;
    cn_sweep(p, q_next, next, w);
    cn_sweep(p, q_next, fresh, w_fresh);
    CHECK(w == w_fresh);
}

namespace {

// A model whose matrices are a function of the terms alone, to see which
// entry the cache hands out.
struct TermsModel final : FDCN {
    FdParams params_{Assets("USD", {}), 1, 1.0, 3, 0.01, 0, 0};
    const FdParams& params() const override { return params_; }
    std::expected<FdState, ModelError> create_state_cn(std::int64_t ts) const override { return FdState(1, 1.0, ts); }
    std::expected<StepTerms, ModelError> step_terms(const FdState&, std::int64_t) const override { return StepTerms{}; }
    void cn_coefficients(const FdState& state, const StepTerms& terms, CnMatrices& out) const override {
        out.p = Tridiagonal(state.n_nodes);
        for (double& d : out.p.diag) d = terms.dt;
        ++built;
    }
    const Vec* get_model_val_cn(const FdState&, const std::string&) const override { return nullptr; }
    mutable int built = 0;
};

StepTerms terms(double dt, StepScheme scheme = StepScheme::CrankNicolson) { return StepTerms{dt, {0.0, 0.0}, scheme}; }

}  // namespace

TEST(step_cache_keeps_the_last_three_steps_and_never_evicts_the_one_in_use) {
    TermsModel model;
    const FdState state(2, 1.0, 0);
    StepCache cache(true, 3);
    CHECK(cache.find(terms(1.0)) == nullptr);
    StepCache::Entry& a = cache.build(model, state, terms(1.0), nullptr);
    CHECK(a.m.p.diag[0] == 1.0 && !a.elim.done);
    cache.build(model, state, terms(2.0), &a);
    cache.build(model, state, terms(3.0), &a);
    // A fourth step takes the slot used longest ago, unless that is the
    // entry in use, which stays: here 1.0 is the oldest but in use, so 2.0 goes.
    StepCache::Entry& d = cache.build(model, state, terms(4.0), &a);
    CHECK(cache.find(terms(1.0)) == &a && cache.find(terms(2.0)) == nullptr);
    CHECK(cache.find(terms(3.0)) != nullptr && cache.find(terms(4.0)) == &d);
    // Finding a step counts as a use: 1.0, 3.0 and 4.0 were just found in that
    // order, so a fifth step with nothing in use replaces 1.0.
    cache.build(model, state, terms(5.0), nullptr);
    CHECK(cache.find(terms(1.0)) == nullptr && cache.find(terms(5.0)) != nullptr);
    CHECK(model.built == 5);
    // A step of the same length taken by the other scheme has matrices of its own.
    CHECK(cache.find(terms(5.0, StepScheme::ImplicitEuler)) == nullptr);

    StepCache off(false, 3);
    off.build(model, state, terms(1.0), nullptr);
    CHECK(off.find(terms(1.0)) == nullptr);
}
