// Exact derivatives of the fixed model's price with respect to every node of
// every curve the contract reads, carried through the same forward pass and
// backward roll as the price (forward mode): an event's value knows the few
// nodes it depends on, a track's present value a row over all nodes. A
// choice or a condition passes on the derivative of the branch it takes.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "model/fixed_model.hpp"

namespace mirvon {

struct NodeSensitivity {
    std::string asset;
    Quote quote;
    double node_time;
    // d price / d (the node's quoted value: its zero rate or its forward).
    double value;
};

struct PriceSensitivities {
    // Bit for bit the price of Fixed::calculate and Fixed::price.
    double price = 0.0;
    // Assets by name, nodes in curve order, for every curve the contract read.
    std::vector<NodeSensitivity> nodes;
};

// Phrases, snaps and snappers are Python functions of values that no
// derivative passes through: a contract using one is refused (NotImplemented).
std::expected<PriceSensitivities, ModelError> fixed_price_sensitivities(const Fixed& model, const TimeTable& tt);

}  // namespace mirvon
