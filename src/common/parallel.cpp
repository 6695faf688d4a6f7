#include "common/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace vekbase {

namespace {

std::atomic<int> thread_limit{0};
std::atomic<int> thread_default{0};
// Set before the first parallel region of this process; inherited by its children.
std::atomic<bool> regions_started{false};
// Set in a child forked after parallel regions had started: OpenMP's threads
// stayed behind in the parent.
std::atomic<bool> threads_lost{false};
// How long recent teams took to start (ns) and when that was last measured.
std::atomic<std::int64_t> start_latency{0}, measured_at{0};
// The largest team started so far: a larger one creates threads, which is not
// what a team costs to start.
std::atomic<int> largest_team{1};
// Without news the measure halves every half second.
constexpr double start_latency_half_life_ns = 500e6;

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

std::int64_t team_clock() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double team_start_ns() noexcept {
    const auto latency = static_cast<double>(start_latency.load(std::memory_order_relaxed));
    if (latency == 0.0) return 0.0;
    const auto age = static_cast<double>(team_clock() - measured_at.load(std::memory_order_relaxed));
    return latency * std::exp2(-std::max(age, 0.0) / start_latency_half_life_ns);
}

void record_team_start(int threads, std::int64_t ns) noexcept {
    int largest = largest_team.load(std::memory_order_relaxed);
    if (threads > largest) {
        while (threads > largest && !largest_team.compare_exchange_weak(largest, threads, std::memory_order_relaxed)) {
        }
        return;
    }
    // Half the news, half what was known: one late thread does not shrink the
    // teams for long, a machine that stays busy soon does.
    const double blended = 0.5 * team_start_ns() + 0.5 * static_cast<double>(std::max<std::int64_t>(ns, 0));
    start_latency.store(static_cast<std::int64_t>(blended), std::memory_order_relaxed);
    measured_at.store(team_clock(), std::memory_order_relaxed);
}

}  // namespace vekbase
