// A pool of native threads for one call: items are taken in short runs from
// a shared counter, so a thread that finishes early takes the next ones. The
// calling thread only waits, looking up at a steady beat (for signals and
// progress), and the pool never outlives the call.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>

#include "core/stop_check.hpp"

namespace mirvon {

struct PoolJob {
    std::size_t items = 0;
    unsigned threads = 1;
    // Installed on every thread of the pool; when it asks to stop, threads
    // take no new item.
    StopCheck* stop_check = nullptr;
    // Works on one item on pool thread `thread` (0 .. threads - 1). What it
    // throws stops the pool and is thrown again on the calling thread.
    std::function<void(std::size_t item, unsigned thread)> work;
    // Called on the calling thread every `beat` and once when all is done,
    // with the number of items finished so far.
    std::function<void(std::size_t done)> on_beat;
    std::chrono::milliseconds beat{20};
};

// Returns when every thread has ended: all items are done, or the stop
// check asked to stop and the items begun are finished. An exception thrown
// by on_beat or work stops the pool and is thrown again once its threads
// have ended.
void run_pool(const PoolJob& job);

}  // namespace mirvon
