// The grid a grid model builds from a dataset, so that the Python package
// reads its nodes, spacing, centre and spot from the code that prices on it
// instead of deriving them again: the sensitivities and the centre node's
// values come off a run's per-node vectors.
#pragma once
#include "binding/py_ref.hpp"

namespace mirvon::py {

// __grid_nodes(model, dataset) -> (nodes, spacing, centre, spot): the grid
// variable at each node (float64, node 0 highest), the spacing the steps
// are built with, the index of the centre node (where the price is read), and
// the model's value of its asset there (Black-Scholes; None for Hull-White).
// Errors as the pricing functions raise them for the same dataset.
PyRef grid_nodes_function(PyObject* module);

}  // namespace mirvon::py
