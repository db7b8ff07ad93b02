/*
 * Asks the source for an asset's value at a time and returns q scaled by it; source errors pass
 * straight through.
 */
#include "hist/historic.hpp"

namespace mirvon {

std::expected<Vec, ModelError> Historic::asset_value(const FwdModelStateGeneric&, const Vec& q,
                                                     const std::string& name, std::int64_t time) const {
    auto value = source_->asset_value(name, time);
    MIRVON_TRY(value);
    return scaled(q, *value);
}

}  // namespace mirvon
