#include "book/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace mirvon {

namespace {

// What the threads of one run share.
struct PoolState {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> abandoned{false};  // the calling thread has given up waiting
    std::mutex mutex;
    std::condition_variable all_ended;
    unsigned running = 0;  // guarded by mutex
    std::exception_ptr failure;  // guarded by mutex: the first thing a thread threw
};

void work_until_done(const PoolJob& job, PoolState& state, unsigned thread) {
    StopCheckScope scope(job.stop_check);
    for (;;) {
        if (state.abandoned.load(std::memory_order_relaxed) || stop_requested()) break;
        const std::size_t item = state.next.fetch_add(1, std::memory_order_relaxed);
        if (item >= job.items) break;
        try {
            job.work(item, thread);
        } catch (...) {
            // Escaping the thread would end the process: the caller gets it instead.
            state.abandoned = true;
            std::lock_guard lock(state.mutex);
            if (!state.failure) state.failure = std::current_exception();
            break;
        }
        state.done.fetch_add(1, std::memory_order_release);
    }
    std::lock_guard lock(state.mutex);
    if (--state.running == 0) state.all_ended.notify_all();
}

}  // namespace

void run_pool(const PoolJob& job) {
    PoolState state;
    const unsigned threads = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(job.threads, job.items)));
    state.running = threads;
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    try {
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&job, &state, t] { work_until_done(job, state, t); });
    } catch (...) {
        // Threads that did start are told to stop and joined by their destructors.
        state.abandoned = true;
        std::lock_guard lock(state.mutex);
        state.running -= threads - static_cast<unsigned>(pool.size());
        throw;
    }
    try {
        std::unique_lock lock(state.mutex);
        while (state.running != 0) {
            if (state.all_ended.wait_for(lock, job.beat) == std::cv_status::no_timeout && state.running == 0) break;
            lock.unlock();
            job.on_beat(state.done.load(std::memory_order_acquire));
            lock.lock();
        }
    } catch (...) {
        state.abandoned = true;
        throw;  // the threads are joined on the way out
    }
    pool.clear();
    if (state.failure) std::rethrow_exception(state.failure);
    job.on_beat(state.done.load(std::memory_order_acquire));
}

}  // namespace mirvon
