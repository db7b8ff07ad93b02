// One-factor Hull-White short rate on a grid in x = r - phi(t).
#pragma once
#include "fd/fd_engine.hpp"

namespace mirvon {

// Where a step takes phi, the expected short rate: at its earlier end, or
// averaged over the step. The average makes the step second order in time
// and discounts exactly along the curve.
enum class PhiRule { Start, Average };

class HullWhiteCN final : public FDCN {
public:
    HullWhiteCN(FdParams params, double meanrev, double vol, PhiRule phi_rule = PhiRule::Start)
        : params_(std::move(params)), meanrev_(meanrev), vol_(vol), phi_rule_(phi_rule) {}

    const FdParams& params() const override { return params_; }
    std::expected<FdState, ModelError> create_state_cn(std::int64_t ts) const override;
    // Terms: the step's length and phi over it.
    std::expected<StepTerms, ModelError> step_terms(const FdState& state, std::int64_t t0) const override;
    void cn_coefficients(const FdState& state, const StepTerms& terms, CnMatrices& out) const override;
    // Every asset is worth its market-data forward on this grid.
    const Vec* get_model_val_cn(const FdState&, const std::string&) const override { return nullptr; }

private:
    // sig^2 (1 - e^{-a t})^2 / (2 a^2): how far phi lies above the curve's forward at t.
    double convexity(double t) const;

    FdParams params_;
    double meanrev_;
    double vol_;
    PhiRule phi_rule_;
};

}  // namespace mirvon
