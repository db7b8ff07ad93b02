#include "binding/pending_exception.hpp"

#include "binding/interpreter_lock.hpp"

namespace mirvon::py {

namespace {

// Set once when the module is made, read only afterwards.
unsigned long main_thread_id = 0;

// Signal checks take the interpreter lock, which another Python thread may
// hold for its switch interval; this often is enough for a prompt Ctrl-C.
constexpr auto SIGNAL_CHECK_INTERVAL = std::chrono::milliseconds(20);

// The context of the call running on this thread. Every check the module
// installs is a CallContext.
CallContext* current_call() { return dynamic_cast<CallContext*>(installed_stop_check()); }

}  // namespace

bool init_main_thread_id() {
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
    PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
    if (!ident) return false;
    main_thread_id = PyLong_AsUnsignedLong(ident.get());
    return !PyErr_Occurred();
}

bool is_ordinary_exception(PyObject* type) {
    return PyErr_GivenExceptionMatches(type, PyExc_Exception) != 0;
}

void keep_pending_exception() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    if (CallContext* call = current_call()) return call->keep(type, value, tb);
    // Outside any call nobody could raise it later: it stays the current one.
    PyErr_Restore(type, value, tb);
}

bool has_pending_exception() {
    CallContext* call = current_call();
    return call != nullptr && call->has_pending();
}

bool clear_ordinary_exception() {
    PyObject* type = PyErr_Occurred();
    if (type == nullptr) return true;
    if (is_ordinary_exception(type)) {
        PyErr_Clear();
        return true;
    }
    keep_pending_exception();
    return false;
}

bool stop_for_signals() {
    if (has_pending_exception()) return true;
    if (PyErr_CheckSignals() == 0) return false;
    keep_pending_exception();
    return true;
}

CallContext::CallContext(bool polls)
    : polls_(polls), on_main_thread_(PyThread_get_thread_ident() == main_thread_id),
      enclosing_(installed_stop_check()), next_signal_check_(std::chrono::steady_clock::now()) {}

CallContext::~CallContext() {
    for (PyObject* o : slot_) Py_XDECREF(o);
}

void CallContext::keep(PyObject* type, PyObject* value, PyObject* trace) {
    request_stop();
    if (slot_[0] != nullptr) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        return;
    }
    slot_[0] = type;
    slot_[1] = value;
    slot_[2] = trace;
}

bool CallContext::stop_requested() {
    if (stop_.load(std::memory_order_relaxed)) return true;
    if (!polls_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_signal_check_) return false;
    next_signal_check_ = now + SIGNAL_CHECK_INTERVAL;
    WithInterpreter lock;
    return check_now();
}

bool CallContext::check_now() {
    // A call made from a callback of another ends with it.
    if (enclosing_ != nullptr && enclosing_->stop_requested()) request_stop();
    if (on_main_thread_ && PyErr_CheckSignals() != 0) {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
        keep(type, value, tb);
    }
    return stop_.load(std::memory_order_relaxed);
}

PyObject* CallContext::finish(PyObject* result) {
    if (!has_pending()) return result;
    Py_XDECREF(result);
    PyErr_Clear();
    PyErr_Restore(slot_[0], slot_[1], slot_[2]);
    slot_[0] = slot_[1] = slot_[2] = nullptr;
    return nullptr;
}

}  // namespace mirvon::py
