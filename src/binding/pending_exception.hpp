// Exceptions that must reach the caller unchanged, whatever the engine was
// doing when they arose: those that are not an Exception (KeyboardInterrupt,
// SystemExit, GeneratorExit and the like) and whatever a signal handler
// raised. The engines carry errors as texts, so the exception itself waits in
// its call's context while the call unwinds, and the call's boundary raises
// it again. Every call has its own context: calls on several threads, and a
// call made from a callback of another, never see each other's.
#pragma once
#include <atomic>
#include <chrono>

#include "core/stop_check.hpp"
#include "binding/py_ref.hpp"

namespace mirvon::py {

// An Exception subclass: something a fallback or an error text may absorb.
bool is_ordinary_exception(PyObject* type);

// Moves the current exception (which must be set) into the waiting slot of
// the call running on this thread, which then stops; an exception already
// waiting there is kept and the new one dropped. Needs the interpreter lock.
void keep_pending_exception();
bool has_pending_exception();

// For fallbacks: clears the current exception and returns true when it is
// ordinary; otherwise keeps it waiting and returns false, and the caller
// must stop.
bool clear_ordinary_exception();

// Pending signals run their handlers here (on the main thread), and what a
// handler raises ends the call; true when the call must end. Needs the
// interpreter lock.
bool stop_for_signals();

// Records the id of the interpreter's main thread, the only thread on which
// signal handlers run; false with an exception set.
bool init_main_thread_id();

// What one call keeps for itself: the exception waiting for its boundary and
// its stop check. A call installs it on its thread for its whole run (see
// CallScope); a book installs it on its worker threads as well.
class CallContext final : public StopCheck {
public:
    // `polls`: the thread that makes the context also runs the engines and
    // looks for signals itself from inside them. A book's workers do not:
    // the calling thread calls check_now() while it waits for them.
    explicit CallContext(bool polls);
    ~CallContext() override;  // with the interpreter lock held
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;

    bool stop_requested() override;
    // Looks for signals (on the main thread) and at the enclosing call, on
    // the thread that made the context, holding the lock; true to stop.
    bool check_now();
    void request_stop() { stop_.store(true, std::memory_order_relaxed); }

    // The slot; only with the interpreter lock held, which keeps the threads
    // of one book from touching it at once.
    void keep(PyObject* type, PyObject* value, PyObject* trace);
    bool has_pending() const { return slot_[0] != nullptr; }
    // The call's result; or, when an exception waits, null with that
    // exception raised in place of whatever the call set.
    PyObject* finish(PyObject* result);

private:
    PyObject* slot_[3] = {nullptr, nullptr, nullptr};
    std::atomic<bool> stop_{false};
    bool polls_;
    bool on_main_thread_;
    StopCheck* enclosing_;  // the check of the call this one runs inside, on this thread
    std::chrono::steady_clock::time_point next_signal_check_;
};

// Installs a context on the current thread for one call.
class CallScope {
public:
    explicit CallScope(CallContext& context) : scope_(&context) {}

private:
    StopCheckScope scope_;
};

}  // namespace mirvon::py
