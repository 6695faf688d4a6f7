/*
 * Exposes the thread settings of the library's parallel loops to Python as one query and two
 * setters. Both setters take the same path: check_count refuses a count outside 0 to 1024, the
 * value in force is read, the new one is stored and the old one is returned. The limit and the
 * default are two separate settings kept behind common/parallel.hpp, so nothing is stored here.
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

constexpr const char* threads_doc = R"(Threads the library's next parallel loop may run on.

The limit set with :func:`_set_threads`; without one, the default set with
:func:`_set_default_threads` within OpenMP's own setting (``OMP_NUM_THREADS``,
``omp_set_num_threads``, as threadpoolctl calls it), or OpenMP's setting alone
without a default; always 1 in a process forked after parallel loops had run in
its parent, where OpenMP's threads did not follow.  Each loop runs on as many of
these as its work pays for.)";

constexpr const char* set_threads_doc = R"(Limit the threads of the library's parallel loops.

Parameters
----------
count : int
    Threads per loop, 1 to 1024, used as given (OpenMP's own setting does not
    cap it); 0 lifts the limit (the default of :func:`_set_default_threads`).
    Worker processes that share the cores (a DataLoader's, a process pool's)
    run best with their share each.  A process forked after parallel loops had
    run in its parent runs them on 1 thread whatever the limit.

Returns
-------
int
    The limit before this call (0: none), to put back later.)";

constexpr const char* set_default_threads_doc = R"(Set the threads of the library's parallel loops without a limit.

Parameters
----------
count : int
    Threads per loop, 1 to 1024, for example the CPUs the process may use;
    OpenMP's own setting (``OMP_NUM_THREADS``, ``omp_set_num_threads``) caps
    it, so threadpoolctl's limits apply.  0: OpenMP's setting alone.

Returns
-------
int
    The default before this call (0: none).)";

// OpenMP aborts the process when it cannot start the threads asked for.
constexpr int max_threads = 1024;

/// `zero` says what 0 stands for.
void check_count(int count, const char* function, const char* zero) {
    // Both ends are accepted: 0 and 1024 pass, while -1 and 1025 throw std::invalid_argument,
    // which nanobind raises as ValueError. For 1025 given to set_threads the text reads
    // "_set_threads: count must be 0 (no limit) or 1 to 1024".
    if (count < 0 || count > max_threads)
        throw std::invalid_argument(std::string(function) + ": count must be 0 (" + zero + ") or 1 to " +
                                    std::to_string(max_threads));
}

int set_threads(int count) {
    check_count(count, "_set_threads", "no limit");
    // A refused count has thrown by now, so a failed call leaves the limit as it was. The old
    // value has to be read before the store, because the caller needs it to put the limit back.
    const int previous = parallel_thread_limit();
    set_parallel_thread_limit(count);
    return previous;
}

int set_default_threads(int count) {
    check_count(count, "_set_default_threads", "OpenMP's setting");
    // Reads the default and not the limit: a caller that changes both must keep two old values and
    // restore each with its own setter.
    const int previous = parallel_thread_default();
    set_parallel_thread_default(count);
    return previous;
}

}  // namespace

void bind_parallel(nb::module_& m) {
    m.def("_threads", &parallel_threads, threads_doc);
    m.def("_set_threads", &set_threads, "count"_a, set_threads_doc);
    m.def("_set_default_threads", &set_default_threads, "count"_a, set_default_threads_doc);
}

}  // namespace vekbase::bindings
