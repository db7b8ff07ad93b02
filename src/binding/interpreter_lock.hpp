// The interpreter lock around native work: released while the engines run,
// taken back only for the moments they call into Python.
#pragma once
#include "binding/py_ref.hpp"

namespace mirvon::py {

// Gives a native thread (one of a book's) a thread state of the interpreter
// that lasts until the thread ends, so that its calls into Python do not
// each make and destroy one. Python's own threads have theirs already.
void keep_thread_state();

// Holds the lock for a call into Python from any thread, whether or not the
// thread held it already; nests.
class WithInterpreter {
public:
    WithInterpreter() : state_((keep_thread_state(), PyGILState_Ensure())) {}
    ~WithInterpreter() { PyGILState_Release(state_); }
    WithInterpreter(const WithInterpreter&) = delete;
    WithInterpreter& operator=(const WithInterpreter&) = delete;

private:
    PyGILState_STATE state_;
};

// Lets other Python threads run while this one does native work; the lock
// is held again when the scope ends, also when it ends by an exception.
// Nothing inside may touch a Python object without a WithInterpreter.
class WithoutInterpreter {
public:
    WithoutInterpreter() : saved_(PyEval_SaveThread()) {}
    ~WithoutInterpreter() { PyEval_RestoreThread(saved_); }
    WithoutInterpreter(const WithoutInterpreter&) = delete;
    WithoutInterpreter& operator=(const WithoutInterpreter&) = delete;

private:
    PyThreadState* saved_;
};

}  // namespace mirvon::py
