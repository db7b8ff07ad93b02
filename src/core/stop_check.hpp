// Long loops ask now and then whether the call should stop, so that Ctrl-C
// ends a long run promptly. The host gives each call its own check and
// installs it on every thread that works for that call, keeping the reason
// for itself; the engines only stop and return stop_error(). Nothing here is
// shared between calls: two calls on two threads, or a call made from inside
// another (a callback calling back into the module), each ask their own.
#pragma once
#include <cstddef>

#include "core/errors.hpp"

namespace mirvon {

class StopCheck {
public:
    virtual ~StopCheck() = default;
    // True when the running call should end now.
    virtual bool stop_requested() = 0;
};

// Installs a check on the current thread for the scope's life and puts the
// one it replaced back afterwards.
class StopCheckScope {
public:
    explicit StopCheckScope(StopCheck* check);
    ~StopCheckScope();
    StopCheckScope(const StopCheckScope&) = delete;
    StopCheckScope& operator=(const StopCheckScope&) = delete;

private:
    StopCheck* replaced_;
};

// The check installed on the current thread, or null.
StopCheck* installed_stop_check();
// Asks the current thread's check; false when none is installed.
bool stop_requested();

// What a loop returns when it stops on request; the host reports its own
// reason in its place.
ModelError stop_error();

// Asks stop_requested() about once per STOP_CHECK_WORK elements of work, so
// that a loop may poll at every iteration however cheap the iteration is.
class StopPoll {
public:
    static constexpr std::size_t STOP_CHECK_WORK = std::size_t{1} << 15;
    // Elements one iteration works on (paths, grid nodes); a constant share
    // stands for the iteration's fixed cost.
    explicit StopPoll(std::size_t work_per_iteration)
        : every_(STOP_CHECK_WORK / (work_per_iteration + 32) + 1), left_(every_) {}
    bool stop() {
        if (--left_ != 0) return false;
        left_ = every_;
        return stop_requested();
    }

private:
    std::size_t every_;
    std::size_t left_;
};

}  // namespace mirvon
