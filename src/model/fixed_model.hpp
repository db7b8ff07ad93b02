// The deterministic model: one path, discounting with the base curve and
// assets at their market-data forwards.
#pragma once
#include <cstdint>
#include <memory>

#include "model/forward_engine.hpp"

namespace mirvon {

class Fixed final : public ForwardEngine {
public:
    Fixed(Assets assets, std::int64_t pricing_ts, std::uint32_t flags)
        : assets_(std::make_shared<const Assets>(std::move(assets))), pricing_ts_(pricing_ts), flags_(flags) {}
    // A copy shares the market data, which never changes, and has lookup aids
    // of its own: each thread of a book prices with its own copy.
    Fixed(const Fixed&) = default;

    std::uint32_t flags() const { return flags_; }
    const Assets& assets() const { return *assets_; }
    std::expected<Ledger, ModelError> calculate(const TimeTable& tt) const {
        return calculate_forward(*this, tt, flags_);
    }
    // Track 0's present value on the single path.
    std::expected<double, ModelError> price(const Ledger& ledger) const;

    std::size_t paths() const override { return 1; }
    std::int64_t start_time() const override { return pricing_ts_; }
    std::expected<void, ModelError> on_event_time(FwdModelStateGeneric& state, std::int64_t time,
                                                  std::int64_t current_time) const override;
    std::expected<Vec, ModelError> asset_value(const FwdModelStateGeneric& state, const Vec& q,
                                               const std::string& name, std::int64_t time) const override;

private:
    std::shared_ptr<const Assets> assets_;
    std::int64_t pricing_ts_;
    std::uint32_t flags_;
};

}  // namespace mirvon
