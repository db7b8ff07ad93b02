/*
 * Exposes as a module function the grid that a finite-difference model builds from a dataset.
 * grid_nodes binds its two arguments, chooses the dataset reader from the model name, and hands
 * the parsed model to nodes_of. nodes_of checks the node count against memory, builds the
 * Crank-Nicolson state at the valuation time, and packs the nodes, spacing, centre index and spot
 * into a tuple. grid_nodes_function makes the callable from the static method definition under the
 * module's name. The body runs inside guarded, so anything the engines throw becomes a Python
 * exception.
 */
#include "binding/grid_nodes.hpp"

#include <array>
#include <string>

#include "core/memory_budget.hpp"
#include "binding/arguments.hpp"
#include "binding/entry_guard.hpp"
#include "binding/model_params.hpp"
#include "binding/numpy_arrays.hpp"

namespace mirvon::py {

namespace {

// Names the function both in argument errors and in the method definition's name and docstring.
constexpr const char* FUNCTION = "__grid_nodes";
// The positional order bind_arguments matches against, so a[0] is the model and a[1] the dataset.
constexpr std::array<const char*, 2> PARAMS = {"model", "dataset"};
// The grid's coordinates and the model's asset value at each node.
constexpr double NODE_VECTORS = 2;

// Takes the reader's expected result directly, so both models' parse errors are raised in one
// place.
template <class Model>
PyObject* nodes_of(std::expected<Model, PyParseError> model) {
    if (!model) return raise(model.error());
    const FdParams& params = model->params();
    // As in a run, a grid the machine cannot hold is refused before it is built.
    const auto nodes_count = static_cast<double>(params.n_nodes);
    // n_nodes is 2 N_X + 1 (get_fd_1f); for example, N_X = 100 asks for 201 nodes with two vectors
    // each.
    if (!fits_in_memory(nodes_count, NODE_VECTORS))
        return raise(out_of_memory("A grid of " + std::to_string(params.n_nodes) + " nodes", nodes_count, NODE_VECTORS));
    // The grid is the same at every time; the valuation time's is taken.
    auto state = model->create_state_cn(params.pricing_ts);
    // A state that cannot be built raises its own error, the same one a pricing run would raise.
    if (!state) return raise(state.error());
    // Nodes run 0..2 n_x, so index n_x has n_x nodes on each side; with N_X = 100 the centre is
    // node 100 of 0..200.
    const std::size_t centre = params.n_x;
    // An empty asset vector gives None, and the vector is indexed only when it is non-empty.
    PyRef spot = state->asset_at_nodes.empty() ? PyRef::borrow(Py_None)
                                               : PyRef::steal(PyFloat_FromDouble(state->asset_at_nodes[centre]));
    // Moves the grid into the array without copying, so state->grid must not be read after this
    // line.
    PyRef nodes = to_numpy(std::move(state->grid));
    PyRef spacing = PyRef::steal(PyFloat_FromDouble(state->dx));
    PyRef index = PyRef::steal(PyLong_FromSize_t(centre));
    // Any of the four objects may have failed with an exception set; returning null propagates it,
    // and the PyRefs free whichever objects were built.
    if (!spot || !nodes || !spacing || !index) return nullptr;
    // PyTuple_Pack takes its own references, so the locals' references are released on return; it
    // returns null if the tuple cannot be made.
    return PyTuple_Pack(4, nodes.get(), spacing.get(), index.get(), spot.get());
}

PyObject* grid_nodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // guarded runs the body with polling on and turns engine exceptions into Python ones.
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> a{};
        if (!bind_arguments(FUNCTION, PARAMS, args, nargs, kwnames, a)) return nullptr;
        auto [model, dataset] = a;
        // The comma expression returns null after argument_type_error has set the TypeError.
        if (!PyDict_Check(dataset)) return argument_type_error(FUNCTION, "dataset", "dict", dataset), nullptr;
        // The str check must come first because the ASCII comparison expects a str; any other
        // string or type falls through to the ValueError, whose %R shows the value's repr.
        if (PyUnicode_Check(model) && PyUnicode_CompareWithASCIIString(model, "blackscholes") == 0)
            return nodes_of(black_scholes_from_dataset(dataset));
        if (PyUnicode_Check(model) && PyUnicode_CompareWithASCIIString(model, "hullwhite") == 0)
            return nodes_of(hull_white_from_dataset(dataset));
        PyErr_Format(PyExc_ValueError, "%s() argument 'model' must be 'blackscholes' or 'hullwhite', not %R", FUNCTION,
                     model);
        return nullptr;
    });
}

// Casting through void (*)() avoids a direct function-pointer cast; the flags make the interpreter
// call grid_nodes with the fast-call signature, and the "--" line gives the text signature.
PyMethodDef GRID_NODES_DEF = {FUNCTION, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(grid_nodes)),
                              METH_FASTCALL | METH_KEYWORDS,
                              "__grid_nodes(model, dataset)\n--\n\n"
                              "(nodes, spacing, centre, spot) of the grid that model builds from dataset."};

}  // namespace

// The module name becomes the function's __module__; a null result carries the exception, which
// add in module_facts passes on.
PyRef grid_nodes_function(PyObject* module) {
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name) return {};
    return PyRef::steal(PyCFunction_NewEx(&GRID_NODES_DEF, nullptr, name.get()));
}

}  // namespace mirvon::py
