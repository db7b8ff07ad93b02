/*
 * Moves vectors into NumPy arrays without copying, and copies 1-D NumPy arrays back into Vec. To
 * build an array, adopt_vector moves the container to the heap, wraps it in a capsule whose
 * destructor deletes it, and makes the capsule the array's base. To read one, one_dimensional
 * keeps only 1-D arrays; float64_vector copies contiguous, aligned data as one range and otherwise
 * goes through strided_copy, which bool_vector also uses.
 */
#include "binding/numpy_arrays.hpp"

#include <cstring>

#include "binding/numpy_api.hpp"

namespace mirvon::py {

namespace {

template <class Container>
void destroy_vector(PyObject* capsule) {
    // The name must match the one given to PyCapsule_New, or no pointer comes back.
    delete static_cast<Container*>(PyCapsule_GetPointer(capsule, "mirvon.vector"));
}

// The array's base object is a capsule owning the vector, so the buffer lives
// as long as the array (for a vector held inline, the capsule's copy of it).
template <class Container>
PyRef adopt_vector(Container&& values, int typenum) {
    auto* owned = new Container(std::move(values));
    PyRef capsule = PyRef::steal(PyCapsule_New(owned, "mirvon.vector", &destroy_vector<Container>));
    // No capsule owns the container yet, so it is freed here.
    if (!capsule) {
        delete owned;
        return {};
    }
    npy_intp dims[1] = {static_cast<npy_intp>(owned->size())};
    PyRef array = PyRef::steal(PyArray_SimpleNewFromData(1, dims, typenum, owned->data()));
    // If the array cannot be made, the capsule's release deletes the container.
    if (!array) return {};
    // PyArray_SetBaseObject steals the capsule's reference even when it fails, hence the release
    // rather than a copy.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0)
        return {};
    return array;
}

// Returns null without setting an exception, for non-arrays and for arrays of any other rank.
PyArrayObject* one_dimensional(PyObject* object) {
    if (!PyArray_Check(object)) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    return PyArray_NDIM(array) == 1 ? array : nullptr;
}

template <class T, class F>
Vec strided_copy(PyArrayObject* array, F convert) {
    const npy_intp n = PyArray_DIM(array, 0);
    // The stride is in bytes and may be negative for a reversed view; i * stride handles both
    // directions.
    const npy_intp stride = PyArray_STRIDE(array, 0);
    const char* data = static_cast<const char*>(PyArray_DATA(array));
    Vec out(static_cast<std::size_t>(n));
    for (npy_intp i = 0; i < n; ++i) {
        T x;
        std::memcpy(&x, data + i * stride, sizeof(T));  // strided views need not be aligned
        out[static_cast<std::size_t>(i)] = convert(x);
    }
    return out;
}

}  // namespace

PyRef to_numpy(Vec&& values) { return adopt_vector(std::move(values), NPY_FLOAT64); }
PyRef to_numpy(std::vector<std::uint64_t>&& values) { return adopt_vector(std::move(values), NPY_UINT64); }

// Copies first and then moves the copy, so the array still owns its buffer.
PyRef copy_to_numpy(const Vec& values) { return to_numpy(Vec(values)); }

std::optional<Vec> float64_vector(PyObject* object) {
    PyArrayObject* array = one_dimensional(object);
    if (array == nullptr) return std::nullopt;
    // DescrFromType returns a new reference, which is released once the comparison is done.
    PyArray_Descr* f64 = PyArray_DescrFromType(NPY_FLOAT64);
    const bool same = PyArray_EquivTypes(PyArray_DESCR(array), f64);
    Py_DECREF(f64);
    if (!same) return std::nullopt;
    // A plain array takes the fast path; a view such as a[::2] has a stride of 16 bytes and goes
    // through strided_copy.
    if (PyArray_STRIDE(array, 0) == static_cast<npy_intp>(sizeof(double)) && PyArray_ISALIGNED(array)) {
        const auto* first = static_cast<const double*>(PyArray_DATA(array));
        return Vec(first, first + PyArray_DIM(array, 0));
    }
    return strided_copy<double>(array, [](double x) { return x; });
}

// Only a true boolean dtype is accepted; an integer array of 0s and 1s gives nothing.
std::optional<Vec> bool_vector(PyObject* object) {
    PyArrayObject* array = one_dimensional(object);
    if (array == nullptr || PyArray_TYPE(array) != NPY_BOOL) return std::nullopt;
    return strided_copy<npy_bool>(array, [](npy_bool b) { return b ? 1.0 : 0.0; });
}

}  // namespace mirvon::py
