#include "common/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace vekbase {

namespace {

std::atomic<int> thread_limit{0};
std::atomic<int> thread_default{0};
// Set before the first parallel region of this process; inherited by its children.
std::atomic<bool> regions_started{false};
// Set in a child forked after parallel regions had started: OpenMP's threads
// stayed behind in the parent.
std::atomic<bool> threads_lost{false};

void forked_child() noexcept {
    if (regions_started.load(std::memory_order_relaxed)) threads_lost.store(true, std::memory_order_relaxed);
}

// Registered once, before the first parallel region; without it no region is
// ever entered, since a forked child could not be told apart.
bool fork_handler_registered() noexcept {
    static const bool registered = pthread_atfork(nullptr, nullptr, forked_child) == 0;
    return registered;
}

}  // namespace

int parallel_threads() noexcept {
    if (threads_lost.load(std::memory_order_relaxed) || !fork_handler_registered()) return 1;
    const int limit = thread_limit.load(std::memory_order_relaxed);
    if (limit > 0) return limit;
    const int openmp = omp_get_max_threads();
    const int fallback = thread_default.load(std::memory_order_relaxed);
    return fallback > 0 ? std::min(fallback, openmp) : openmp;
}

void set_parallel_thread_limit(int threads) noexcept {
    thread_limit.store(threads > 0 ? threads : 0, std::memory_order_relaxed);
}

int parallel_thread_limit() noexcept { return thread_limit.load(std::memory_order_relaxed); }

void set_parallel_thread_default(int threads) noexcept {
    thread_default.store(threads > 0 ? threads : 0, std::memory_order_relaxed);
}

int parallel_thread_default() noexcept { return thread_default.load(std::memory_order_relaxed); }

void parallel_region_starts() noexcept { regions_started.store(true, std::memory_order_relaxed); }

}  // namespace vekbase
