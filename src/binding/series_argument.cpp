/*
 * Turns a Python dict of asset name to (times, values) NumPy arrays into spans that read the
 * arrays in place. Every entry is checked, and the first bad one raises a TypeError or ValueError
 * naming the function, the parameter and the key. Each accepted tuple stays referenced in arrays,
 * so its spans remain valid while the SeriesArgument lives.
 */
#include "binding/series_argument.hpp"

#include "binding/arguments.hpp"
#include "binding/numpy_api.hpp"

namespace mirvon::py {

namespace {

// The array's elements in place if it is a contiguous, aligned 1-D array of
// exactly this type in the machine's byte order.
template <class T>
std::optional<std::span<const T>> contiguous(PyObject* object, int typenum) {
    // Anything that is not an ndarray, such as a list of numbers, is refused rather than
    // converted.
    if (!PyArray_Check(object)) return std::nullopt;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    // Native byte order, alignment and C contiguity together let the data pointer be read as a
    // plain array of T.
    if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != typenum || !PyArray_ISNOTSWAPPED(array) ||
        !PyArray_ISALIGNED(array) || !PyArray_IS_C_CONTIGUOUS(array))
        return std::nullopt;
    return std::span<const T>(static_cast<const T*>(PyArray_DATA(array)),
                              static_cast<std::size_t>(PyArray_DIM(array, 0)));
}

}  // namespace

std::optional<SeriesArgument> series_argument(const char* function, const char* parameter, PyObject* value) {
    // The comma operator sets the TypeError, then yields nullopt.
    if (!PyDict_Check(value)) return argument_type_error(function, parameter, "dict", value), std::nullopt;
    SeriesArgument out;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* entry = nullptr;
    while (PyDict_Next(value, &position, &key, &entry)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() argument '%s': keys must be str, not %s", function, parameter,
                         Py_TYPE(key)->tp_name);
            return std::nullopt;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
        // A str that cannot be encoded leaves Python's own error set.
        if (utf8 == nullptr) return std::nullopt;
        std::string name(utf8, static_cast<std::size_t>(size));
        std::optional<std::span<const std::int64_t>> times;
        std::optional<std::span<const double>> values;
        if (PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2) {
            times = contiguous<std::int64_t>(PyTuple_GET_ITEM(entry, 0), NPY_INT64);
            values = contiguous<double>(PyTuple_GET_ITEM(entry, 1), NPY_FLOAT64);
        }
        // A missing tuple, a wrong dtype or shape, and unequal lengths share one message; two
        // empty arrays pass.
        if (!times || !values || times->size() != values->size()) {
            PyErr_Format(PyExc_TypeError,
                         "%s() argument '%s'[%R] must be a tuple (times, values) of two contiguous 1-D arrays "
                         "of one length, int64 and float64",
                         function, parameter, key);
            return std::nullopt;
        }
        // Each time is compared with the one before it: for times 1, 3, 3 the check fails at
        // position 2.
        for (std::size_t k = 1; k < times->size(); ++k) {
            if ((*times)[k] <= (*times)[k - 1]) {
                PyErr_Format(PyExc_ValueError,
                             "%s() argument '%s'[%R]: times must be strictly increasing; position %zu is not",
                             function, parameter, key, k);
                return std::nullopt;
            }
        }
        // Holding the tuple keeps both of its arrays alive for as long as out holds it.
        out.arrays.push_back(PyRef::borrow(entry));
        out.series.insert_or_assign(std::move(name), ResolvedSeries{*times, *values});
    }
    return out;
}

}  // namespace mirvon::py
