// The boundary every entry function runs behind: nothing thrown inside a call
// escapes into the interpreter, and an exception that must reach the caller
// unchanged (KeyboardInterrupt, for example) is raised here.
#pragma once
#include <new>
#include <stdexcept>

#include "binding/call_depth.hpp"
#include "binding/pending_exception.hpp"
#include "binding/py_errors.hpp"

namespace mirvon::py {

// Requests beyond physical memory are refused before they start; this is a
// request that fit the machine but not what the process may use (a lower
// address-space or container limit), which the caller should still be told.
inline PyObject* engine_out_of_memory(const std::exception& e) {
    PyErr_Format(PyExc_MemoryError,
                 "the engine could not allocate the vectors this call asks for (its paths, grid nodes, "
                 "tracks or recorded events) within the memory this process may use (%s)",
                 e.what());
    return nullptr;
}

// Anything thrown out of the engines stops the call without taking the
// interpreter down: memory exhaustion as MemoryError, the rest as the abort exception.
template <class F>
PyObject* caught(F& body) {
    try {
        return body();
    } catch (const std::bad_alloc& e) {
        return engine_out_of_memory(e);
    } catch (const std::length_error& e) {
        return engine_out_of_memory(e);
    } catch (const std::exception& e) {
        PyErr_SetString(abort_exception_type(), e.what());
    } catch (...) {
        PyErr_SetString(abort_exception_type(), "unknown internal fault");
    }
    return nullptr;
}

// The call's own context is installed on its thread for the whole run, so
// the engines' stop checks and the exceptions set aside belong to this call.
// `body` takes the context; `polls` as in CallContext.
template <class F>
PyObject* guarded_call(bool polls, F body) {
    // First, with the lock held: a call made from a callback of another call
    // is refused before it can run the thread's stack out.
    const CallDepthScope depth;
    if (!depth.entered()) return nullptr;
    CallContext context(polls);
    CallScope scope(context);
    auto run = [&] { return body(context); };
    return context.finish(caught(run));
}

template <class F>
PyObject* guarded(F body) {
    return guarded_call(true, [&](CallContext&) { return body(); });
}

}  // namespace mirvon::py
