#pragma once
/// Row-parallel loops: a static contiguous split of the rows over the OpenMP
/// threads (thread t takes one contiguous block, the first n mod T threads one row
/// more), in parallel only above a row-count threshold.

#include <cstddef>
#include <exception>

#include <omp.h>

namespace vekbase {

/// Rows above which the common row loops run in parallel.
inline constexpr std::size_t parallel_row_threshold = 8;

/// Calls `body(r)` for every r in [0, n).  An exception thrown by a body never
/// leaves the parallel region: the first one is carried out and rethrown on the
/// calling thread after all threads have joined.
template <class Body>
void parallel_rows(std::size_t n, std::size_t threshold, Body&& body) {
    if (n <= threshold) {
        for (std::size_t r = 0; r < n; ++r) body(r);
        return;
    }
    std::exception_ptr failure;
    const auto count = static_cast<std::ptrdiff_t>(n);
#pragma omp parallel for schedule(static)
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
    if (n <= threshold) {
        if (n) body(std::size_t{0}, n);
        return;
    }
    std::exception_ptr failure;
#pragma omp parallel
    {
        const auto threads = static_cast<std::size_t>(omp_get_num_threads());
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t share = n / threads, extra = n % threads;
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
