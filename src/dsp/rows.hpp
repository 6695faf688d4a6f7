#pragma once
/// Internal helpers of the row kernels.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/array.hpp"
#include "common/parallel.hpp"

namespace vekbase::detail {

/// An owning copy of a matrix that may be a view.
template <class T>
array2d<T> owning_copy(const array2d<T>& x) {
    array2d<T> out(x.rows(), x.cols(), init::none);
    if (x.size()) std::memcpy(out.mutable_data(), x.data(), x.size() * sizeof(T));
    return out;
}

/// Rows processed side by side, one per vector lane.  A lane kernel runs exactly
/// the scalar sequence of operations of one row in every lane, so a row's result
/// does not depend on which rows share its group or on the machine's vector width.
inline constexpr std::size_t lanes = 8;

/// Calls `kernel(in, out, work)` with `lanes` input and output row pointers for
/// the groups of each thread's contiguous share of rows (parallel above the common
/// threshold); `work` is a workspace private to the thread.  A short last group is
/// filled up with a zero row of `in_len` elements whose output goes to a scratch
/// row of `out_len` elements.
template <class T, class U, class Kernel>
void rows_in_lanes(const array2d<T>& data, array2d<U>& out, std::size_t in_len, std::size_t out_len,
                   Kernel&& kernel) {
    parallel_row_ranges(data.rows(), parallel_row_threshold, [&](std::size_t begin, std::size_t end) {
        std::vector<T> zeros;
        std::vector<U> scratch;
        std::vector<double> work;
        for (std::size_t r = begin; r < end; r += lanes) {
            const std::size_t count = std::min(lanes, end - r);
            if (count < lanes && zeros.empty()) {
                zeros.assign(std::max<std::size_t>(in_len, 1), T{});
                scratch.assign(std::max<std::size_t>(out_len, 1), U{});
            }
            const T* in[lanes];
            U* o[lanes];
            for (std::size_t l = 0; l < lanes; ++l) {
                in[l] = l < count ? data.row(r + l) : zeros.data();
                o[l] = l < count ? out.mutable_row(r + l) : scratch.data();
            }
            kernel(in, o, work);
        }
    });
}

}  // namespace vekbase::detail
