/*
 * Reads a dataset's ASSETS dictionary into an Assets collection. create_assets takes the BASE name
 * and walks the dictionary's items; parse_asset reads each value as a tuple of a type string and a
 * curve, checks the curve with curve_problem, splits it into times and values with get_2col_array,
 * and turns the values into log forwards before AssetLogFwd::create. Errors come back as
 * PyParseError, either fetched from a Python exception or as a plain message.
 */
#include <cmath>
#include <optional>
#include <string>

#include "binding/dataset.hpp"
#include "binding/model_params.hpp"
#include "binding/numpy_api.hpp"

namespace mirvon::py {

namespace {

// A two-dimensional float64 array in native byte order: what the curve reader takes.
bool is_float64_table(PyObject* curve) {
    if (!PyArray_Check(curve)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(curve);
    // ISNOTSWAPPED requires native byte order, which the curve reader assumes.
    return PyArray_NDIM(array) == 2 && PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array);
}

// The curve as the caller gave it, in the caller's terms: its type, or its
// dtype and shape.
std::string describe_curve(PyObject* curve) {
    if (!PyArray_Check(curve)) return std::string("a '") + Py_TYPE(curve)->tp_name + "'";
    auto* array = reinterpret_cast<PyArrayObject*>(curve);
    std::string dtype = "?";
    // Any failure of str() or of its conversion leaves the dtype shown as "?".
    if (PyRef d = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array)))))
        if (auto text = to_string(d.get())) dtype = *text;
    // Clears whatever error those calls left, so describing the curve never leaves an exception
    // set.
    PyErr_Clear();
    std::string shape = "(";
    for (int i = 0; i < PyArray_NDIM(array); ++i)
        shape += (i ? ", " : "") + std::to_string(PyArray_DIM(array, i));
    // One-dimensional shapes print like Python tuples, as (5,); a 3 by 2 array gives (3, 2).
    shape += PyArray_NDIM(array) == 1 ? ",)" : ")";
    return "an array of dtype " + dtype + " and shape " + shape;
}

// A curve of the wrong kind of object is a type error of the caller's value;
// a float64 table without a point or without a value column is a plain message.
std::optional<PyParseError> curve_problem(const std::string& name, PyObject* curve) {
    const bool table = is_float64_table(curve);
    if (table) {
        auto* array = reinterpret_cast<PyArrayObject*>(curve);
        // At least one row and two columns; extra columns pass this check.
        if (PyArray_DIM(array, 0) >= 1 && PyArray_DIM(array, 1) >= 2) return std::nullopt;
    }
    const std::string text = "Asset '" + name +
                             "' needs a curve given as a float64 array of at least one row and two columns "
                             "(times, values), got " +
                             describe_curve(curve);
    // A float64 table of the wrong size is reported as a message, not as a TypeError.
    if (table) return PyParseError::message(text);
    PyRef message = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    // If building the message failed, that failure's own error is what gets fetched.
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
    return PyParseError::fetch();
}

std::expected<AssetLogFwd, PyParseError> parse_asset(const std::string& name, PyObject* description,
                                                     const std::string& base) {
    if (!PyTuple_Check(description))
        return std::unexpected(PyParseError::WrongType{"n/a", type_check_detail(description, "tuple")});
    // Items are read in order, so a wrong type of item 0 is reported before a missing item 1.
    auto item = [description](Py_ssize_t i) -> std::expected<PyObject*, PyParseError> {
        if (i < PyTuple_GET_SIZE(description)) return PyTuple_GET_ITEM(description, i);
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return std::unexpected(PyParseError::fetch());
    };
    auto type_item = item(0);
    MIRVON_TRY(type_item);
    auto type = to_string(*type_item);
    if (!type) return std::unexpected(PyParseError::Python{std::move(type.error())});
    auto curve_item = item(1);
    MIRVON_TRY(curve_item);
    PyObject* curve = *curve_item;
    if (auto problem = curve_problem(name, curve)) return std::unexpected(std::move(*problem));
    auto columns = get_2col_array(curve);
    MIRVON_TRY(columns);
    Vec& times = columns->first;
    Vec& log_values = columns->second;
    Quote quote;
    // A zero rate times its time gives the log of the forward factor: rate 0.02 at time 5 becomes
    // 0.1.
    if (*type == "ZERO_RATES") {
        quote = Quote::ZeroRate;
        for (std::size_t i = 0; i < times.size(); ++i) log_values[i] *= times[i];
    } else if (*type == "FORWARDS") {
        quote = Quote::Forward;
        // Forward values are logged in place; zero gives minus infinity and negatives give NaN.
        for (double& v : log_values) v = std::log(v);
    } else {
        return std::unexpected(PyParseError::message("Unknown asset type " + *type));
    }
    // Only the asset whose name equals BASE is built as the base.
    const ForwardKind kind = name == base ? ForwardKind::Base : ForwardKind::Forward;
    auto asset = AssetLogFwd::create(std::move(times), std::move(log_values), kind, quote);
    MIRVON_TRY(asset);
    return std::move(*asset);
}

}  // namespace

std::expected<Assets, PyParseError> create_assets(PyObject* dataset) {
    auto base = get_typed<std::string>(dataset, "BASE");
    MIRVON_TRY(base);
    auto assets = get_dict(dataset, "ASSETS");
    MIRVON_TRY(assets);
    // PyDict_Items returns a new list of (key, value) tuples, which the loop reads by index.
    PyRef items = PyRef::steal(PyDict_Items(assets->get()));
    if (!items) return std::unexpected(PyParseError::fetch());
    std::unordered_map<std::string, AssetLogFwd> by_name;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        auto name = to_string(PyTuple_GET_ITEM(pair, 0));
        // A key that is not a str fails here as a Python error.
        if (!name) return std::unexpected(PyParseError::Python{std::move(name.error())});
        auto asset = parse_asset(*name, PyTuple_GET_ITEM(pair, 1), *base);
        MIRVON_TRY(asset);
        // A later name equal as text replaces an earlier asset.
        by_name.insert_or_assign(std::move(*name), std::move(*asset));
    }
    return Assets(std::move(*base), std::move(by_name));
}

}  // namespace mirvon::py
