// The models a book prices with: each contract runs exactly the engine the
// single-contract functions run, on the model built once for the book.
#pragma once
#include "book/book_run.hpp"
#include "fd/fd_engine.hpp"
#include "model/fixed_model.hpp"

namespace mirvon {

class FixedPricer final : public ContractPricer {
public:
    explicit FixedPricer(Fixed model) : model_(std::move(model)) {}
    std::expected<PricedContract, ModelError> price(const TimeTable& tt) const override {
        // The model's lookup aids change as it runs: each contract has a copy.
        const Fixed model = model_;
        auto ledger = model.calculate(tt);
        if (!ledger) return std::unexpected(std::move(ledger.error()));
        auto price = model.price(*ledger);
        if (!price) return std::unexpected(std::move(price.error()));
        return PricedContract{*price, std::move(*ledger)};
    }
    double summary(std::span<const double> values) const override { return values.empty() ? 0.0 : values[0]; }
    double summary(std::span<const std::uint64_t> choices) const override {
        return choices.empty() ? 0.0 : static_cast<double>(choices[0]);
    }

private:
    Fixed model_;
};

// A grid model never changes as it prices: every thread uses the one model.
template <class Model>
class GridPricer final : public ContractPricer {
public:
    GridPricer(Model model, GridPassOptions options) : model_(std::move(model)), options_(options) {}
    std::expected<PricedContract, ModelError> price(const TimeTable& tt) const override {
        auto ledger = calculate_fd(model_, tt, options_);
        if (!ledger) return std::unexpected(std::move(ledger.error()));
        auto price = price_fd(model_, *ledger);
        if (!price) return std::unexpected(std::move(price.error()));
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
    GridPassOptions options_;
};

}  // namespace mirvon
