/*
 * Lets Python ask for and limit the number of threads of the library's parallel loops. Setting a
 * limit hands back the one before it, so a caller can change it for a while and restore it
 * afterwards.
 */
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>

#include "bindings/bindings.hpp"
#include "common/parallel.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* threads_doc = R"(Threads the library's next parallel loop runs on.

The limit set with :func:`_set_threads`, or OpenMP's default (``OMP_NUM_THREADS``,
else one per core) without one; always 1 in a process forked after parallel
loops had run in its parent, where OpenMP's threads did not follow.)";

constexpr const char* set_threads_doc = R"(Limit the threads of the library's parallel loops.

Parameters
----------
count : int
    Threads per loop, 1 to 1024; 0 lifts the limit (OpenMP's default).
    Worker processes that share the cores (a DataLoader's, a process pool's)
    run best with 1 each.  A process forked after parallel loops had run in
    its parent runs them on 1 thread whatever the limit.

Returns
-------
int
    The limit before this call (0: none), to put back later.)";

// OpenMP aborts the process when it cannot start the threads asked for.
constexpr int max_threads = 1024;

// A count outside 0 to 1024 throws before anything changes. Starting without a limit,
// set_threads(4) returns 0, and set_threads(0) after it returns 4 and lifts the limit again.
int set_threads(int count) {
    if (count < 0 || count > max_threads)
        throw std::invalid_argument("_set_threads: count must be 0 (no limit) or 1 to " +
                                    std::to_string(max_threads));
    // Read before the set call, which overwrites it.
    const int previous = parallel_thread_limit();
    set_parallel_thread_limit(count);
    return previous;
}

}  // namespace

void bind_parallel(nb::module_& m) {
    m.def("_threads", &parallel_threads, threads_doc);
    m.def("_set_threads", &set_threads, "count"_a, set_threads_doc);
}

}  // namespace vekbase::bindings
