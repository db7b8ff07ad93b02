#include "book/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace mirvon {

namespace {

// Threads take items in runs: one item at a time, short contracts would
// spend more on the shared counter than on pricing. Runs shrink as the items
// run out, so that a few long items at the end still spread over threads.
constexpr std::size_t LONGEST_RUN = 256;
constexpr std::size_t RUNS_PER_THREAD = 8;

// What the threads of one run share; the counters written by every thread
// have cache lines of their own, apart from what the threads only read.
struct PoolState {
    alignas(64) std::atomic<std::size_t> next{0};
    alignas(64) std::atomic<std::size_t> done{0};
    alignas(64) std::atomic<bool> abandoned{false};  // the calling thread has given up waiting
    std::mutex mutex;
    std::condition_variable all_ended;
    unsigned running = 0;  // guarded by mutex
    std::exception_ptr failure;  // guarded by mutex: the first thing a thread threw
};

// The next run of items [begin, end) for a thread; empty when none is left.
std::pair<std::size_t, std::size_t> next_run(const PoolJob& job, PoolState& state, unsigned threads) {
    std::size_t begin = state.next.load(std::memory_order_relaxed);
    std::size_t length = 0;
    do {
        if (begin >= job.items) return {job.items, job.items};
        length = std::clamp<std::size_t>((job.items - begin) / (threads * RUNS_PER_THREAD), 1, LONGEST_RUN);
    } while (!state.next.compare_exchange_weak(begin, begin + length, std::memory_order_relaxed));
    return {begin, begin + length};
}

bool must_stop(const PoolState& state) {
    return state.abandoned.load(std::memory_order_relaxed) || stop_requested();
}

void work_until_done(const PoolJob& job, PoolState& state, unsigned thread, unsigned threads) {
    StopCheckScope scope(job.stop_check);
    bool stopping = false;
    while (!stopping && !must_stop(state)) {
        const auto [begin, end] = next_run(job, state, threads);
        if (begin == end) break;
        std::size_t item = begin;
        try {
            // Stop requests are honoured between items, not only between runs.
            for (; item < end && !(item != begin && must_stop(state)); ++item) job.work(item, thread);
        } catch (...) {
            // Escaping the thread would end the process: the caller gets it instead.
            state.abandoned = true;
            std::lock_guard lock(state.mutex);
            if (!state.failure) state.failure = std::current_exception();
            stopping = true;
        }
        stopping = stopping || item < end;
        state.done.fetch_add(item - begin, std::memory_order_release);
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
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&job, &state, t, threads] { work_until_done(job, state, t, threads); });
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
