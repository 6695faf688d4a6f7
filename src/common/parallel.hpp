#pragma once
/// Row-parallel loops: a static contiguous split of the rows over the OpenMP
/// threads (thread t takes one contiguous block, the first n mod T threads one row
/// more), in parallel only above a row-count threshold.
///
/// Fork: GNU OpenMP's thread pool does not survive fork(), and a child that
/// enters a parallel region waits forever for the parent's threads.  So a child
/// forked after this process (or an ancestor) started parallel loops runs them
/// all on its calling thread; a child forked before that, or a fresh process
/// (spawn, forkserver), keeps every thread.  Every parallel region of the library
/// asks parallel_threads() first and calls parallel_region_starts() before it
/// enters one, so these rules hold everywhere.

#include <cstddef>
#include <exception>

#include <omp.h>

namespace vekbase {

/// Rows above which the common row loops run in parallel.
inline constexpr std::size_t parallel_row_threshold = 8;

/// Threads the next parallel loop runs on: 1 in a child forked after parallel
/// loops had started (see above); otherwise the limit set with
/// set_parallel_thread_limit, or OpenMP's own default without one.
int parallel_threads() noexcept;

/// Sets the limit of parallel_threads() (0: OpenMP's default).  Lifting it in a
/// forked child gives that child no threads it cannot have.
void set_parallel_thread_limit(int threads) noexcept;

/// The limit last set (0: none).
int parallel_thread_limit() noexcept;

/// To be called right before entering a parallel region: from then on, children
/// forked by this process run their loops on one thread.
void parallel_region_starts() noexcept;

/// Calls `body(r)` for every r in [0, n).  An exception thrown by a body never
/// leaves the parallel region: the first one is carried out and rethrown on the
/// calling thread after all threads have joined.
template <class Body>
void parallel_rows(std::size_t n, std::size_t threshold, Body&& body) {
    const int threads = n <= threshold ? 1 : parallel_threads();
    if (threads == 1) {
        for (std::size_t r = 0; r < n; ++r) body(r);
        return;
    }
    std::exception_ptr failure;
    const auto count = static_cast<std::ptrdiff_t>(n);
    parallel_region_starts();
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::ptrdiff_t r = 0; r < count; ++r) {
        try {
            body(static_cast<std::size_t>(r));
        } catch (...) {
#pragma omp critical(vekbase_parallel_rows_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

/// Calls `body(begin, end)` once per thread with that thread's contiguous share
/// of [0, n) under the same static split as parallel_rows (one call with [0, n)
/// at or below the threshold).  Kernels that work on several rows at once (rows
/// side by side in vector lanes) use it to keep the row partition.  Exceptions
/// are carried out of the parallel region like in parallel_rows.
template <class Body>
void parallel_row_ranges(std::size_t n, std::size_t threshold, Body&& body) {
    const int threads = n <= threshold ? 1 : parallel_threads();
    if (threads == 1) {
        if (n) body(std::size_t{0}, n);
        return;
    }
    std::exception_ptr failure;
    parallel_region_starts();
#pragma omp parallel num_threads(threads)
    {
        const auto team = static_cast<std::size_t>(omp_get_num_threads());
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t share = n / team, extra = n % team;
        const std::size_t begin = t * share + (t < extra ? t : extra);
        const std::size_t end = begin + share + (t < extra ? 1 : 0);
        try {
            if (begin < end) body(begin, end);
        } catch (...) {
#pragma omp critical(vekbase_parallel_rows_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vekbase
