// What the Python package needs to know of the engine, as attributes of the
// module, so that it is written down once: the statistics' "FLAGS" bits, the
// dataset section of each model, the abort exception, the engine's year and
// the grid a grid model builds from a dataset (grid_nodes.hpp).
// Their names start with "__", so that the module's public names stay its
// functions.
#pragma once
#include "binding/py_ref.hpp"

namespace mirvon::py {

// False with an exception set.
bool add_module_facts(PyObject* module);

}  // namespace mirvon::py
