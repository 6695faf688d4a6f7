#pragma once
/// Row-parallel loops over the OpenMP threads, each on as many threads as its
/// work pays for.
///
/// Sizing: a loop is told its row count and roughly how long one row takes on
/// one core; it wakes one thread per `thread_work_ns` of that work, up to
/// parallel_threads(), and runs on the calling thread alone at or below its row
/// threshold.  Waking a thread costs tens of microseconds (more in a virtual
/// machine), so a small call on many threads is slower than on one.  When the
/// cores are busy with other processes a woken thread may wait milliseconds
/// for one (the scheduler lets the running process finish its slice), and the
/// loop waits for its last thread: so the loops measure how long their threads
/// take to start, and each thread is given at least that much work (the
/// measure fades within a second or so without news, so a machine whose load
/// went away gets its teams back).
///
/// Scheduling: the rows are cut into pieces handed out to the threads as they
/// come free, so a thread that the system lets wait (its core shared with other
/// work) holds up one piece, not a fixed share of the loop.  Every row's result
/// is computed by one thread with the same operations whichever thread that is,
/// so results never depend on the number of threads or on the pieces.
///
/// Fork: GNU OpenMP's thread pool does not survive fork(), and a child that
/// enters a parallel region waits forever for the parent's threads.  So a child
/// forked after this process (or an ancestor) started parallel loops runs them
/// all on its calling thread; a child forked before that, or a fresh process
/// (spawn, forkserver), keeps every thread.  Every parallel region of the library
/// asks parallel_threads() first and calls parallel_region_starts() before it
/// enters one, so these rules hold everywhere.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>

#include <omp.h>

namespace vekbase {

/// Rows above which the common row loops run in parallel.
inline constexpr std::size_t parallel_row_threshold = 8;

/// Work (estimated time on one core) that pays for waking one more thread.
inline constexpr double thread_work_ns = 100'000.0;

/// Threads the next parallel loop may run on: 1 in a child forked after
/// parallel loops had started (see above); otherwise the limit set with
/// set_parallel_thread_limit; without one, the default set with
/// set_parallel_thread_default within OpenMP's own setting (OMP_NUM_THREADS,
/// omp_set_num_threads, as threadpoolctl sets it); without a default,
/// OpenMP's setting alone.
int parallel_threads() noexcept;

/// Sets the limit of parallel_threads() (0: none).  Lifting it in a forked child
/// gives that child no threads it cannot have.
void set_parallel_thread_limit(int threads) noexcept;

/// The limit last set (0: none).
int parallel_thread_limit() noexcept;

/// Sets the count used without a limit (0: OpenMP's setting), for example the
/// CPUs the process may use; OpenMP's setting still caps it.
void set_parallel_thread_default(int threads) noexcept;

/// The default last set (0: none).
int parallel_thread_default() noexcept;

/// To be called right before entering a parallel region: from then on, children
/// forked by this process run their loops on one thread.
void parallel_region_starts() noexcept;

/// A steady clock in ns, for timing how long a team takes to start.
std::int64_t team_clock() noexcept;

/// Records that the last thread of a team of `threads` began `ns` after the
/// region was entered.  A team larger than any before is not counted: OpenMP
/// created some of its threads.
void record_team_start(int threads, std::int64_t ns) noexcept;

/// How long recent teams took to start (ns), fading while none is measured.
double team_start_ns() noexcept;

/// Raises `latest` to `value` (a team's threads report when they began).
inline void raise_to(std::atomic<std::int64_t>& latest, std::int64_t value) noexcept {
    std::int64_t seen = latest.load(std::memory_order_relaxed);
    while (seen < value && !latest.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

/// Threads a loop of `n` rows of about `row_ns` each is worth (see above): 1 at
/// or below `threshold` rows, else one per thread_work_ns of work (or per the
/// time recent teams took to start, if longer), within parallel_threads() and
/// at most one per row.  A loop inside a parallel region (a reader handing out
/// blocks on its threads) runs on the thread it is on.
inline int loop_threads(std::size_t n, std::size_t threshold, double row_ns) noexcept {
    if (n <= threshold || omp_in_parallel()) return 1;
    const int available = parallel_threads();
    if (available <= 1) return 1;
    const double wanted = static_cast<double>(n) * row_ns / std::max(thread_work_ns, team_start_ns());
    const double cap = static_cast<double>(std::min<std::size_t>(n, static_cast<std::size_t>(available)));
    return wanted >= cap ? static_cast<int>(cap) : std::max(1, static_cast<int>(wanted));
}

/// Estimated time of one row of `samples` samples at `ns_per_sample`, for loop_threads.
inline double row_time(std::size_t samples, double ns_per_sample) noexcept {
    return static_cast<double>(samples) * ns_per_sample;
}

/// Calls `body(begin, end, slot)` for pieces [begin, end) that together cover
/// [0, n) once, on `threads` threads (the calling thread alone for 1); `slot`
/// (0 .. threads - 1) is the calling thread's own, for workspaces made one per
/// thread before the loop.  Pieces hold a multiple of `align` rows (but the
/// last) and are small enough to even out threads that run late.  An
/// exception thrown by a body never leaves the parallel region: the first one is
/// carried out and rethrown on the calling thread after all threads have joined
/// (the remaining pieces are skipped).
template <class Body>
void parallel_pieces(std::size_t n, int threads, std::size_t align, Body&& body) {
    if (n == 0) return;
    if (threads <= 1) {
        body(std::size_t{0}, n, 0);
        return;
    }
    align = std::max<std::size_t>(align, 1);
    // About eight pieces per thread: enough to move work away from a thread that
    // starts late, few enough that handing them out costs nothing.
    const std::size_t target = static_cast<std::size_t>(threads) * 8;
    std::size_t piece = (n + target - 1) / target;
    piece = (piece + align - 1) / align * align;
    const std::size_t pieces = (n + piece - 1) / piece;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> last_start{0};
    parallel_region_starts();
    const std::int64_t entered = team_clock();
#pragma omp parallel num_threads(threads)
    {
        raise_to(last_start, team_clock() - entered);
        const auto slot = static_cast<std::size_t>(omp_get_thread_num());
        for (std::size_t p = next.fetch_add(1, std::memory_order_relaxed); p < pieces;
             p = next.fetch_add(1, std::memory_order_relaxed)) {
            if (failed.load(std::memory_order_relaxed)) break;
            const std::size_t begin = p * piece, end = std::min(n, begin + piece);
            try {
                body(begin, end, slot);
            } catch (...) {
#pragma omp critical(vekbase_parallel_rows_failure)
                if (!failure) failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    record_team_start(threads, last_start.load(std::memory_order_relaxed));
    if (failure) std::rethrow_exception(failure);
}

/// Calls `body(r)` for every r in [0, n), on loop_threads(n, threshold, row_ns)
/// threads; exceptions as in parallel_pieces.
template <class Body>
void parallel_rows(std::size_t n, std::size_t threshold, double row_ns, Body&& body) {
    parallel_pieces(n, loop_threads(n, threshold, row_ns), 1, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t r = begin; r < end; ++r) body(r);
    });
}

/// Calls `body(begin, end)` for pieces of [0, n) holding a multiple of `align`
/// rows (but the last), on loop_threads(n, threshold, row_ns) threads.  Kernels
/// that work on several rows at once (rows side by side in vector lanes) align
/// the pieces to their groups.  Exceptions as in parallel_pieces.
template <class Body>
void parallel_row_ranges(std::size_t n, std::size_t threshold, double row_ns, std::size_t align, Body&& body) {
    parallel_pieces(n, loop_threads(n, threshold, row_ns), align,
                    [&](std::size_t begin, std::size_t end, std::size_t) { body(begin, end); });
}

}  // namespace vekbase
