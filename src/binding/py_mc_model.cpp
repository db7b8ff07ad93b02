/*
 * Connects the Monte Carlo engine to the caller's Python object. The engine runs with the
 * interpreter lock released, so each method takes the lock itself, calls the object's method
 * through call_method and turns the answer into per-path vectors, whose length check_length limits
 * to 1 or the run's path count. Python failures become ModelError texts; PyException::fetch moves
 * an exception that is not ordinary into the call's waiting slot.
 */
#include "binding/py_mc_model.hpp"

#include "core/stop_check.hpp"
#include "binding/interpreter_lock.hpp"
#include "binding/numpy_arrays.hpp"
#include "binding/pending_exception.hpp"
#include "binding/py_errors.hpp"

namespace mirvon::py {

namespace {

std::expected<PyRef, ModelError> call_method(PyObject* self, const char* method, PyObject* arg) {
    PyRef name = PyRef::steal(PyUnicode_FromString(method));
    PyRef result = name ? PyRef::steal(PyObject_CallMethodOneArg(self, name.get(), arg)) : PyRef();
    // fetch runs whether creating the name or the call itself failed, so either way the error
    // names the method.
    if (!result) return std::unexpected(ModelError(PyExecError{PyExecError::Method{method, PyException::fetch()}}));
    return result;
}

// An array must have one element per path or a single one; anything else
// cannot be combined with the other vectors of the run.
std::expected<void, ModelError> check_length(const char* method, const Vec& values, std::size_t paths) {
    // Example: with 1000 paths, lengths 1 and 1000 pass; 500 fails as "returned an array of length
    // 500, expected 1 or 1000".
    if (broadcasts_to(values, paths)) return {};
    return std::unexpected(ModelError::message("Python method '" + std::string(method) +
                                               "' returned an array of length " + std::to_string(values.size()) +
                                               ", expected 1 or " + std::to_string(paths)));
}

}  // namespace

std::expected<std::optional<Vec>, ModelError> MCPy::get_model_val_mc(const FwdModelStateGeneric&,
                                                                     const std::string& name) const {
    WithInterpreter lock;
    PyRef py_name = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!py_name)
        return std::unexpected(ModelError(PyExecError{PyExecError::Method{"get_value", PyException::fetch()}}));
    auto result = call_method(py_state_, "get_value", py_name.get());
    MIRVON_TRY(result);
    auto values = float64_vector(result->get());
    // A result that is not a float64 array gives an empty optional rather than an error.
    if (!values) return std::optional<Vec>{};
    MIRVON_TRY(check_length("get_value", *values, params_.paths));
    return std::optional<Vec>(std::move(*values));
}

std::expected<void, ModelError> MCPy::advance(FwdModelStateGeneric& state, std::int64_t time) const {
    WithInterpreter lock;
    const double t = year_fraction(time, params_.pricing_ts);
    PyRef py_t = PyRef::steal(PyFloat_FromDouble(t));
    if (!py_t)
        return std::unexpected(ModelError(PyExecError{PyExecError::Method{"advance", PyException::fetch()}}));
    auto result = call_method(py_state_, "advance", py_t.get());
    MIRVON_TRY(result);
    // advance may answer with a per-path array, multiplied into the discounts, or with one number
    // applied to every path.
    if (auto factors = float64_vector(result->get())) {
        MIRVON_TRY(check_length("advance", *factors, params_.paths));
        auto product = mul_assign(state.discount, *factors);
        if (!product) return std::unexpected(ModelError::message(product.error().text()));
        return {};
    }
    const double factor = PyFloat_AsDouble(result->get());
    // -1.0 with no exception set is a valid factor; only -1.0 together with an exception means the
    // conversion failed.
    if (!(factor == -1.0 && PyErr_Occurred())) {
        for (double& d : state.discount) d *= factor;
        return {};
    }
    // No usable answer: discount deterministically with the base curve.
    if (!clear_ordinary_exception()) return std::unexpected(stop_error());
    auto df = params_.assets.discount_factor(t);
    MIRVON_TRY(df);
    // assign replaces the whole vector with a single element, the curve's factor at t.
    state.discount.assign(1, *df);
    return {};
}

}  // namespace mirvon::py
