/*
 * Publishes as module attributes the facts about the engine that the Python package reads.
 * add_module_facts builds two read-only mappings with frozen_mapping: statistic flag name to bit,
 * and model name to dataset section. It then adds them along with the abort exception type, the
 * milliseconds per year and the grid-nodes function. Each add either attaches its value or leaves
 * an exception set, and && stops at the first failure.
 */
#include "binding/module_facts.hpp"

#include "market/assets.hpp"
#include "binding/grid_nodes.hpp"
#include "binding/model_params.hpp"
#include "binding/py_errors.hpp"
#include "binding/stats_output.hpp"

namespace mirvon::py {

namespace {

struct ModelSection {
    const char* name;  // of the model
    const char* section;
};
// Both grid models read the same section, matching get_fd_1f, which reads "FLAGS" from
// GRID_SECTION for either model.
constexpr ModelSection MODEL_SECTIONS[] = {
    {"fixed", FIXED_SECTION}, {"mc", MC_SECTION}, {"blackscholes", GRID_SECTION}, {"hullwhite", GRID_SECTION}};

// A read-only mapping, so that no caller can change what every other caller reads.
template <class Pairs, class Value>
PyRef frozen_mapping(const Pairs& pairs, Value value) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return {};
    for (const auto& pair : pairs) {
        PyRef v = value(pair);
        // On failure the partly filled dict is freed when d goes out of scope; a duplicate name
        // would replace the earlier value.
        if (!v || PyDict_SetItemString(d.get(), pair.name, v.get()) != 0) return {};
    }
    return PyRef::steal(PyDictProxy_New(d.get()));
}

// Adds `value`, stealing it; false with an exception set.
bool add(PyObject* module, const char* name, PyRef value) {
    // A null value means its creation already failed with an exception set; PyModule_AddObjectRef
    // does not steal, so the PyRef drops this function's reference either way.
    return value && PyModule_AddObjectRef(module, name, value.get()) == 0;
}

}  // namespace

bool add_module_facts(PyObject* module) {
    auto flags = frozen_mapping(STATISTIC_FLAGS, [](const StatisticFlag& f) {
        return PyRef::steal(PyLong_FromUnsignedLong(f.bit));
    });
    auto sections = frozen_mapping(MODEL_SECTIONS, [](const ModelSection& m) {
        return PyRef::steal(PyUnicode_FromString(m.section));
    });
    // Each argument is evaluated only if the previous add succeeded, so grid_nodes_function is not
    // called after an earlier failure.
    return add(module, "__statistic_flags", std::move(flags)) && add(module, "__model_sections", std::move(sections)) &&
           add(module, "__engine_abort", PyRef::borrow(abort_exception_type())) &&
           add(module, "__ms_per_year", PyRef::steal(PyLong_FromLongLong(static_cast<long long>(MS_PER_YEAR)))) &&
           add(module, "__grid_nodes", grid_nodes_function(module));
}

}  // namespace mirvon::py
