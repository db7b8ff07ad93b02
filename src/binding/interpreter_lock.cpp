#include "binding/interpreter_lock.hpp"

namespace mirvon::py {

namespace {

// A thread state taken for a native thread on its first call into Python and
// given back when the thread ends (the pool joins its threads before the
// call returns, so the interpreter is still there).
class KeptThreadState {
public:
    KeptThreadState() : state_(PyGILState_Ensure()), thread_state_(PyEval_SaveThread()) {}
    ~KeptThreadState() {
        PyEval_RestoreThread(thread_state_);
        PyGILState_Release(state_);
    }
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;

private:
    PyGILState_STATE state_;
    PyThreadState* thread_state_;
};

}  // namespace

void keep_thread_state() {
    if (PyGILState_GetThisThreadState() != nullptr) return;
    thread_local KeptThreadState kept;
}

}  // namespace mirvon::py
