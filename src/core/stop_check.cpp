/*
 * Keeps a per-thread stop check that scopes install and then restore, so stop_requested consults
 * only the current thread's check.
 */
#include "core/stop_check.hpp"

namespace mirvon {

namespace {
thread_local StopCheck* installed = nullptr;
}  // namespace

// Scopes nest: each one restores the check it replaced.
StopCheckScope::StopCheckScope(StopCheck* check) : replaced_(installed) { installed = check; }

StopCheckScope::~StopCheckScope() { installed = replaced_; }

StopCheck* installed_stop_check() { return installed; }

bool stop_requested() { return installed != nullptr && installed->stop_requested(); }

ModelError stop_error() { return ModelError::message("The call was stopped before it finished"); }

}  // namespace mirvon
