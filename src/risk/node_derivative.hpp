// One derivative of a price with respect to one curve node.
#pragma once
#include <cstddef>

namespace mirvon {

// d price / d (a node's quoted value: its zero rate or its forward).
struct NodeDerivative {
    std::size_t node;  // numbered over every curve of the market data (see CurveNodes)
    double value;
};

}  // namespace mirvon
