// The fixed model's price with its exact curve-node derivatives, for one
// contract. The module keeps it under a private name: the Python layer's
// sensitivities call it, and a book's pass will carry the same derivatives.
#include <array>

#include "python/arguments.hpp"
#include "python/arrow_import.hpp"
#include "python/entry_functions.hpp"
#include "python/entry_guard.hpp"
#include "python/model_params.hpp"
#include "python/numpy_arrays.hpp"
#include "python/timetable_builder.hpp"
#include "risk/fixed_sensitivities.hpp"

namespace mirvon::py {

namespace {

// Argument names in positional order. bind_arguments fills a[0], a[1] and a[2] in this order, so
// reordering them changes which argument each check below sees.
constexpr std::array<const char*, 3> PARAMS = {"events_rb", "dataset", "expressions"};

// Returns an owned new string, or an empty reference with the Python error set; each caller then
// returns null to pass that error on.
PyRef text(const std::string& s) {
    return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// (price, asset names, quoted quantities, node times, derivatives).
PyObject* to_python(const PriceSensitivities& found) {
    // The lists are sized up front and filled slot by slot. Any early return drops the partly
    // built objects through their PyRef owners and leaves the Python error set.
    const auto n = static_cast<Py_ssize_t>(found.nodes.size());
    PyRef assets = PyRef::steal(PyList_New(n));
    PyRef quantities = PyRef::steal(PyList_New(n));
    if (!assets || !quantities) return nullptr;
    PyRef zero_rate = text("zero_rate"), forward = text("forward");
    if (!zero_rate || !forward) return nullptr;
    Vec times, values;
    times.reserve(found.nodes.size());
    values.reserve(found.nodes.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const NodeSensitivity& node = found.nodes[static_cast<std::size_t>(i)];
        PyRef name = text(node.asset);
        if (!name) return nullptr;
        PyList_SET_ITEM(assets.get(), i, name.release());
        PyObject* quantity = node.quote == Quote::ZeroRate ? zero_rate.get() : forward.get();
        // PyList_SET_ITEM steals a reference, so each slot needs its own on the shared string; the
        // PyRef keeps the original reference.
        Py_INCREF(quantity);
        PyList_SET_ITEM(quantities.get(), i, quantity);
        times.push_back(node.node_time);
        values.push_back(node.value);
    }
    PyRef py_times = to_numpy(std::move(times));
    PyRef py_values = to_numpy(std::move(values));
    if (!py_times || !py_values) return nullptr;
    // The O codes take references of their own, so the PyRefs still release theirs on return.
    return Py_BuildValue("(dOOOO)", found.price, assets.get(), quantities.get(), py_times.get(), py_values.get());
}

}  // namespace

PyObject* fixed_sensitivities(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* function = "__fixed_sensitivities";
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 3> a{};
        if (!bind_arguments(function, PARAMS, args, nargs, kwnames, a)) return nullptr;
        auto batch = import_record_batch(function, "events_rb", a[0]);
        if (!batch) return nullptr;
        // The comma expression sets the type error and then returns null.
        if (!PyDict_Check(a[1])) return argument_type_error(function, "dataset", "dict", a[1]), nullptr;
        if (!PyDict_Check(a[2])) return argument_type_error(function, "expressions", "dict", a[2]), nullptr;
        // The timetable is built before the model, so a bad event batch is reported even when the
        // dataset is also wrong.
        auto tt = create_timetable(*batch, a[2]);
        if (!tt) return raise(tt.error());
        auto model = fixed_from_dataset(a[1]);
        if (!model) return raise(model.error());
        auto found = fixed_price_sensitivities(*model, *tt);
        if (!found) return raise(found.error());
        return to_python(*found);
    });
}

}  // namespace mirvon::py
