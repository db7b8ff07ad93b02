#include "binding/call_depth.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace mirvon::py {

namespace {

// Stack one call may need below its entry when it calls nothing of ours: the
// engines' frames and a callback's interpreter frames up to the next entry,
// with room to spare. The sanitizer's frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t STACK_MARGIN = 512 * 1024;
#else
constexpr std::uintptr_t STACK_MARGIN = 160 * 1024;
#endif

// The current thread's stack, lowest and highest address; both 0 where the
// platform does not say. Asked once per thread: for the main thread it
// reads the process's memory map.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

StackBounds find_stack_bounds() {
    StackBounds bounds;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        bounds.low = reinterpret_cast<std::uintptr_t>(addr);
        bounds.high = bounds.low + size;
    }
    pthread_attr_destroy(&attr);
    return bounds;
}

bool stack_has_room() {
    thread_local const StackBounds bounds = find_stack_bounds();
    // The frame's own address, not a local's: the sanitizer may keep locals
    // on a heap-allocated stack of its own.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Off the known stack (an alternate stack, or bounds unknown): nothing to go by.
    if (here <= bounds.low || here > bounds.high) return true;
    return here - bounds.low > STACK_MARGIN;
}

}  // namespace

CallDepthScope::CallDepthScope() {
    if (Py_EnterRecursiveCall(" while calling a _mirvon function") != 0) return;
    if (!stack_has_room()) {
        Py_LeaveRecursiveCall();
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while calling a _mirvon function: "
                        "calls nested in each other's callbacks have used up this thread's stack");
        return;
    }
    entered_ = true;
}

CallDepthScope::~CallDepthScope() {
    if (entered_) Py_LeaveRecursiveCall();
}

}  // namespace mirvon::py
