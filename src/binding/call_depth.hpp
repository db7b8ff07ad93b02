// A call of the module made from a callback of another call (a phrase that
// prices a sub-contract, say) runs a whole engine on top of the outer one's
// C stack. Nested without end, that would overflow a thread's stack long
// before Python's recursion limit stopped it, so every call counts towards
// that limit and is refused with RecursionError when the current thread has
// too little stack left for one more call.
#pragma once
#include "binding/py_ref.hpp"

namespace mirvon::py {

// One per call, made with the interpreter lock held on the calling thread
// and released on the same thread.
class CallDepthScope {
public:
    // RecursionError is set when the call may not go deeper.
    CallDepthScope();
    ~CallDepthScope();
    CallDepthScope(const CallDepthScope&) = delete;
    CallDepthScope& operator=(const CallDepthScope&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_ = false;
};

}  // namespace mirvon::py
