/*
 * Takes a step's discount rate from the base asset's rate between the step's two ends; a failure
 * is wrapped with both times.
 */
#include "fd/step_times.hpp"

namespace mirvon {

std::expected<double, ModelError> discount_rate(const Assets& assets, const StepTimes& s) {
    auto base = assets.base_asset();
    MIRVON_TRY(base);
    auto r = (*base)->rate(s.t1, s.t0);
    if (!r) return std::unexpected(ModelError(AssetError::rate_error("discount", std::move(r.error()), s.t1, s.t0)));
    return *r;
}

}  // namespace mirvon
