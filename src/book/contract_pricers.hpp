// The models a book prices with: each contract runs exactly the engine the
// single-contract functions run, on the model built once for the book.
#pragma once
#include "book/book_run.hpp"
#include "fd/fd_engine.hpp"
#include "model/fixed_model.hpp"
#include "risk/fixed_sensitivities.hpp"

namespace mirvon {

class FixedPricer final : public ContractPricer {
public:
    // With `sensitivities`, every price comes with its exact curve-node
    // derivatives from the same pass.
    FixedPricer(Fixed model, bool sensitivities) : model_(std::move(model)) {
        if (sensitivities) nodes_.emplace(model_.assets());
    }
    const CurveNodes* curve_nodes() const { return nodes_ ? &*nodes_ : nullptr; }
    std::expected<PricedContract, ModelError> price(const TimeTable& tt) const override {
        if (nodes_) return price_with_sensitivities(tt);
        auto ledger = model_.calculate(tt);
        MIRVON_TRY(ledger);
        auto price = model_.price(*ledger);
        MIRVON_TRY(price);
        return PricedContract{*price, std::move(*ledger)};
    }
    double summary(std::span<const double> values) const override { return values.empty() ? 0.0 : values[0]; }
    double summary(std::span<const std::uint64_t> choices) const override {
        return choices.empty() ? 0.0 : static_cast<double>(choices[0]);
    }

private:
    std::expected<PricedContract, ModelError> price_with_sensitivities(const TimeTable& tt) const {
        auto found = fixed_price_sensitivities(model_, *nodes_, tt);
        MIRVON_TRY(found);
        if ((model_.flags() & (FLAG_CASHFLOW | FLAG_CHOICES)) == 0)
            return PricedContract{found->price, Ledger(1), std::move(found->nodes)};
        // Statistics come from the ledger of the plain pass.
        auto ledger = model_.calculate(tt);
        MIRVON_TRY(ledger);
        return PricedContract{found->price, std::move(*ledger), std::move(found->nodes)};
    }

    Fixed model_;
    std::optional<CurveNodes> nodes_;  // over model_'s market data, which it shares and never moves
};

// A grid model never changes as it prices: every thread uses the one model.
template <class Model>
class GridPricer final : public ContractPricer {
public:
    explicit GridPricer(Model model) : model_(std::move(model)) {}
    std::expected<PricedContract, ModelError> price(const TimeTable& tt) const override {
        auto ledger = calculate_fd(model_, tt);
        MIRVON_TRY(ledger);
        auto price = price_fd(model_, *ledger);
        MIRVON_TRY(price);
        return PricedContract{*price, std::move(*ledger)};
    }
    // The centre node: the grid variable where it stands today.
    double summary(std::span<const double> values) const override {
        return values.empty() ? 0.0 : values[(values.size() - 1) / 2];
    }
    double summary(std::span<const std::uint64_t> choices) const override {
        return choices.empty() ? 0.0 : static_cast<double>(choices[(choices.size() - 1) / 2]);
    }

private:
    Model model_;
};

}  // namespace mirvon
