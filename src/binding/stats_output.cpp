/*
 * Hands a ledger's statistics to the caller's Python state object through set_stat. Path values go
 * as a NumPy array, choices and cashflows as nested dicts of arrays, and backtest cashflows as
 * pyarrow record batches by track. The maps are moved out of the ledger first, so the ledger's
 * copies end up empty whether or not sending succeeds. Batches reach pyarrow as Arrow C data
 * interface capsules, offered by a throwaway object's __arrow_c_array__.
 */
#include "binding/stats_output.hpp"

#include "arrow/output_batch.hpp"
#include "core/stop_check.hpp"
#include "binding/numpy_arrays.hpp"
#include "binding/pending_exception.hpp"
#include "binding/py_errors.hpp"

namespace mirvon::py {

namespace {

// False when set_stat raised an exception that must end the call (Ctrl-C):
// then nothing more is sent.
bool set_stat(PyObject* py_state, const char* name, PyObject* value) {
    // The "sO" format passes name as a str and value as an object, without taking over value's
    // reference.
    PyRef result = PyRef::steal(PyObject_CallMethod(py_state, "set_stat", "sO", name, value));
    // A statistic the caller cannot take is lost; the next one is still sent.
    return result || clear_ordinary_exception();
}

// dict[outer] = dict[inner] = array, taking the vectors over.
template <class Outer>
PyRef nested_dict(Outer&& outer) {
    // Null only when a dict itself cannot be made; a key or array that fails is cleared and left
    // out, so the result may lack entries.
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return {};
    for (auto& [outer_key, inner] : outer) {
        PyRef inner_dict = PyRef::steal(PyDict_New());
        if (!inner_dict) return {};
        for (auto& [inner_key, values] : inner) {
            PyRef key = PyRef::steal(PyLong_FromUnsignedLongLong(inner_key));
            PyRef array = to_numpy(std::move(values));
            if (!key || !array || PyDict_SetItem(inner_dict.get(), key.get(), array.get()) != 0) PyErr_Clear();
        }
        PyRef key = PyRef::steal(PyLong_FromUnsignedLongLong(outer_key));
        if (!key || PyDict_SetItem(d.get(), key.get(), inner_dict.get()) != 0) PyErr_Clear();
    }
    return d;
}

template <class Map>
bool send_map(PyObject* py_state, const char* name, Map& map) {
    // Clearing after the move leaves the ledger's map empty in a known state, since a moved-from
    // map is only valid but unspecified.
    auto taken = std::move(map);
    map.clear();
    PyRef d = nested_dict(taken);
    if (!d) {
        PyErr_Clear();
        // A map that cannot be built is dropped without ending the call; only an interrupted
        // set_stat stops the sending.
        return true;
    }
    return set_stat(py_state, name, d.get());
}

void release_schema_capsule(PyObject* capsule) {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    // The name must match the one given to PyCapsule_New. A structure pyarrow has moved out has a
    // null release, so it is only freed.
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
}

void release_array_capsule(PyObject* capsule) {
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
    if (array->release != nullptr) array->release(array);
    delete array;
}

// __arrow_c_array__ of the one-off producer below: returns its capsules.
PyObject* producer_capsules(PyObject* capsules, PyObject* const*, Py_ssize_t, PyObject*) {
    // The self of PyCFunction_New is the tuple of capsules; any arguments pyarrow passes, such as
    // a requested schema, are ignored.
    return Py_NewRef(capsules);
}

PyMethodDef producer_method = {"__arrow_c_array__", reinterpret_cast<PyCFunction>(producer_capsules),
                               METH_FASTCALL | METH_KEYWORDS, nullptr};

// pyarrow.record_batch() imports any object that offers __arrow_c_array__.
PyRef import_capsules(PyObject* capsules, PyObject* pyarrow) {
    PyRef method = PyRef::steal(PyCFunction_New(&producer_method, capsules));
    PyRef types = PyRef::steal(PyImport_ImportModule("types"));
    if (!method || !types) return {};
    PyRef ns_type = PyRef::steal(PyObject_GetAttrString(types.get(), "SimpleNamespace"));
    if (!ns_type) return {};
    PyRef producer = PyRef::steal(PyObject_CallNoArgs(ns_type.get()));
    // SimpleNamespace accepts a new attribute, where a plain object() would not.
    if (!producer || PyObject_SetAttrString(producer.get(), "__arrow_c_array__", method.get()) != 0) return {};
    return PyRef::steal(PyObject_CallMethod(pyarrow, "record_batch", "O", producer.get()));
}

}  // namespace

PyRef to_pyarrow(arrow::ExportedBatch batch, PyObject* pyarrow) {
    // The heap copy becomes the owner of the exported schema, and batch.schema is not released
    // separately.
    auto* schema = new ArrowSchema(batch.schema);
    PyRef schema_capsule = PyRef::steal(PyCapsule_New(schema, "arrow_schema", &release_schema_capsule));
    if (!schema_capsule) {
        // Without a capsule, nothing else will release either structure, so both are released
        // here.
        schema->release(schema);
        delete schema;
        batch.array.release(&batch.array);
        return {};
    }
    auto* array = new ArrowArray(batch.array);
    PyRef array_capsule = PyRef::steal(PyCapsule_New(array, "arrow_array", &release_array_capsule));
    if (!array_capsule) {
        // The schema capsule, already made, releases the schema when it is dropped on return.
        array->release(array);
        delete array;
        return {};
    }
    PyRef capsules = PyRef::steal(PyTuple_Pack(2, schema_capsule.get(), array_capsule.get()));
    if (!capsules) return {};
    return import_capsules(capsules.get(), pyarrow);
}

std::expected<void, ModelError> py_save_stats(std::uint32_t flags, Ledger& ledger, PyObject* py_state) {
    // Track 0's path values. Failing to read them is the one error returned as a ModelError.
    if (flags & FLAG_PV_VEC) {
        auto pv = ledger.pv_vec(0);
        MIRVON_TRY(pv);
        PyRef array = copy_to_numpy(**pv);
        if (!array)
            PyErr_Clear();
        else if (!set_stat(py_state, "PV_VEC", array.get()))
            return std::unexpected(stop_error());
    }
    if ((flags & FLAG_CHOICES) && !send_map(py_state, "CHOICES", ledger.choices().by_event))
        return std::unexpected(stop_error());
    if ((flags & FLAG_CASHFLOW) && !send_map(py_state, "CASHFLOW", ledger.cashflows()))
        return std::unexpected(stop_error());
    return {};
}

bool save_backtest_cashflow(Ledger& ledger, PyObject* py_state) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return false;
    // Taken out first, so the ledger is left empty even when a batch fails below.
    auto taken = std::move(ledger.cashflows());
    ledger.cashflows().clear();
    // Only a batch to convert needs pyarrow: a caller who passed its events
    // from another Arrow library may not have it.
    PyRef pyarrow;
    if (!taken.empty()) {
        pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
        if (!pyarrow) return false;
    }
    for (auto& [track, events] : taken) {
        std::vector<std::uint64_t> index;
        std::vector<double> value;
        index.reserve(events.size());
        value.reserve(events.size());
        for (auto& [event, v] : events) {
            index.push_back(event);
            // Only each event's first value is sent; an empty vector counts as 0.
            value.push_back(v.empty() ? 0.0 : v[0]);
        }
        PyRef batch = to_pyarrow(arrow::export_u64_f64_batch("index", std::move(index), "value", std::move(value)),
                                 pyarrow.get());
        if (!batch) return false;
        PyRef key = PyRef::steal(PyLong_FromUnsignedLongLong(track));
        // A track whose key cannot be stored is dropped, and the other tracks are still sent.
        if (!key || PyDict_SetItem(d.get(), key.get(), batch.get()) != 0) PyErr_Clear();
    }
    return set_stat(py_state, "CASHFLOW", d.get());
}

}  // namespace mirvon::py
