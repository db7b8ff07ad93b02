/*
 * Prices deterministically on one path: each event's discount is one base-curve factor, assets are
 * valued at their market forwards, and the price is track 0's value. The last event time's factor
 * and the curve's search position are cached in the run's state, not in the model.
 */
#include "model/fixed_model.hpp"

namespace mirvon {

std::expected<void, ModelError> Fixed::on_event_time(FwdModelStateGeneric& state, std::int64_t time,
                                                     std::int64_t) const {
    // Every event gets the discount factor at its time; a repeated time gets
    // the factor the previous lookup gave.
    LastDiscount& last = state.last_discount;
    // A second event at the same time reuses the factor, and a new time resumes the curve search
    // from the kept segment.
    if (!last.known || last.time != time) {
        auto df = assets_->discount_factor(year_fraction(time, pricing_ts_), last.segment);
        MIRVON_TRY(df);
        last = LastDiscount{time, *df, true, last.segment};
    }
    state.discount.assign(1, last.factor);
    return {};
}

std::expected<Vec, ModelError> Fixed::asset_value(const FwdModelStateGeneric&, const Vec& q,
                                                  const std::string& name, std::int64_t time) const {
    return market_value(*assets_, q, name, year_fraction(time, pricing_ts_));
}

std::expected<double, ModelError> Fixed::price(const Ledger& ledger) const {
    auto pv = ledger.pv_vec(0);
    MIRVON_TRY(pv);
    if ((*pv)->empty()) return std::unexpected(ModelError::message("Empty PV Vector"));
    return (**pv)[0];
}

}  // namespace mirvon
