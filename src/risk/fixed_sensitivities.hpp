// Exact derivatives of the fixed model's price with respect to every node of
// every curve the contract reads, carried through the same forward pass and
// backward roll as the price (forward mode): an event's value knows the few
// nodes it depends on, a track's present value a row over all nodes. A
// choice or a condition passes on the derivative of the branch it takes.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/fixed_model.hpp"
#include "risk/node_derivative.hpp"

namespace mirvon {

// Every node of every curve of the market data, numbered once for all the
// contracts priced on it: assets by name, each asset's nodes in curve order.
class CurveNodes {
public:
    explicit CurveNodes(const Assets& assets);
    // The curves follow one another: curve c's nodes are first_node(c) ...
    // first_node(c + 1) - 1.
    std::size_t curve_count() const { return curves_.size(); }
    std::size_t size() const { return size_; }
    const std::string& name(std::size_t curve) const { return *curves_[curve].name; }
    const AssetLogFwd& asset(std::size_t curve) const { return *curves_[curve].asset; }
    std::size_t first_node(std::size_t curve) const { return curves_[curve].first_node; }
    std::size_t curve_of(const AssetLogFwd* asset) const { return by_asset_.at(asset); }

private:
    struct Curve {
        const std::string* name;
        const AssetLogFwd* asset;
        std::size_t first_node;
    };
    std::vector<Curve> curves_;
    std::unordered_map<const AssetLogFwd*, std::size_t> by_asset_;
    std::size_t size_ = 0;
};

struct PriceSensitivities {
    // Bit for bit the price of Fixed::calculate and Fixed::price.
    double price = 0.0;
    // Every node of every curve the contract read, in the order of CurveNodes.
    std::vector<NodeDerivative> nodes;
};

// `nodes` must number the curves of `model`'s market data. Phrases, snaps and
// snappers are Python functions of values that no derivative passes through:
// a contract using one is refused (NotImplemented).
std::expected<PriceSensitivities, ModelError> fixed_price_sensitivities(const Fixed& model, const CurveNodes& nodes,
                                                                        const TimeTable& tt);

}  // namespace mirvon
