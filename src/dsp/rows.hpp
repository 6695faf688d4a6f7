#pragma once
/// Internal helpers of the row kernels.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/array.hpp"
#include "common/parallel.hpp"

namespace vekbase::detail {

/// The filters and smoothers need at least one sample per row.
inline void check_rows_not_empty(const array2d<float>& data) {
    if (data.cols() == 0) throw std::invalid_argument("preprocessing: empty signal rows");
}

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

// --- 8 x 8 register transposes ---------------------------------------------------
// A lane kernel reads sample t of its 8 rows as one vector.  Loading 8 samples of
// each row and transposing the 8 x 8 block in registers replaces 64 scalar loads
// (and, on the way out, 64 scalar stores) by 8 vector ones and 24 shuffles.

using v8f = float __attribute__((vector_size(32)));
using v8d = double __attribute__((vector_size(64)));

// Vectors travel by reference: a 64-byte vector passed by value would have a
// different calling convention with and without AVX-512.
[[gnu::always_inline]] inline void load8(const float* p, v8d& out) {
    v8f f;
    std::memcpy(&f, p, sizeof f);
    out = __builtin_convertvector(f, v8d);
}

[[gnu::always_inline]] inline void load8(const std::int8_t* p, v8d& out) {
    using v8i8 = std::int8_t __attribute__((vector_size(8)));
    v8i8 b;
    std::memcpy(&b, p, sizeof b);
    out = __builtin_convertvector(b, v8d);
}

/// r[l][c] -> out[c][l] for 8 vectors of 8 elements.
template <class V>
[[gnu::always_inline]] inline void transpose8x8(const V (&r)[8], V (&out)[8]) {
    V a[8], b[8];
    for (std::size_t i = 0; i < 8; i += 2) {
        a[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 2, 10, 4, 12, 6, 14);
        a[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    for (std::size_t i = 0; i < 8; i += 4)
        for (std::size_t j = 0; j < 2; ++j) {
            b[i + j] = __builtin_shufflevector(a[i + j], a[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            b[i + j + 2] = __builtin_shufflevector(a[i + j], a[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    // b[0..3] hold rows 0-3 and b[4..7] rows 4-7 of columns (0,4), (1,5), (2,6), (3,7).
    for (std::size_t j = 0; j < 4; ++j) {
        out[j] = __builtin_shufflevector(b[j], b[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        out[j + 4] = __builtin_shufflevector(b[j], b[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

/// Samples t .. t+7 of 8 rows as vectors: col[c][l] is sample t + c of row l.
template <class T>
[[gnu::always_inline]] inline void load_columns(const T* const* in, std::size_t t, v8d (&col)[8]) {
    v8d r[8];
    for (std::size_t l = 0; l < 8; ++l) load8(in[l] + t, r[l]);
    transpose8x8(r, col);
}

/// out[l][t + c] = float(col[c][l]) for an 8 x 8 block.
[[gnu::always_inline]] inline void store_columns(const v8d (&col)[8], float* const* out, std::size_t t) {
    v8f r[8], c[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = __builtin_convertvector(col[j], v8f);
    transpose8x8(r, c);
    for (std::size_t l = 0; l < 8; ++l) std::memcpy(out[l] + t, &c[l], sizeof c[l]);
}

/// r = fma(a, x, c) in every lane (one vector instruction where the target has it).
[[gnu::always_inline]] inline void fma_lanes(double a, const v8d& x, const v8d& c, v8d& r) {
    for (std::size_t l = 0; l < 8; ++l) r[l] = std::fma(a, x[l], c[l]);
}

/// r = fma(a, b, c) lane by lane.
[[gnu::always_inline]] inline void fma_lanes(const v8d& a, const v8d& b, const v8d& c, v8d& r) {
    for (std::size_t l = 0; l < 8; ++l) r[l] = std::fma(a[l], b[l], c[l]);
}

/// Samples t .. t+7 of 8 rows as doubles: blk[c][l] is sample t + c of row l.
template <class T>
[[gnu::always_inline]] inline void load_columns(const T* const* in, std::size_t t, double (&blk)[8][8]) {
    v8d col[8];
    load_columns(in, t, col);
    std::memcpy(blk, col, sizeof blk);
}

/// Calls `body(v)` for t = 0 .. n-1 in order, v[l] being sample t of row l as a
/// `Column` (a v8d, or 8 plain doubles, which the smoothers' per-lane loops
/// compile better from than vector subscripts): every row's samples in index
/// order, the rows side by side.
template <class Column, class T, class Body>
[[gnu::always_inline]] inline void for_each_step(const T* const* in, std::size_t n, Body&& body) {
    static_assert(lanes == 8, "the register transpose handles 8 rows");
    Column col[8];
    std::size_t t = 0;
    for (; t + 8 <= n; t += 8) {
        load_columns(in, t, col);
        for (std::size_t c = 0; c < 8; ++c) body(col[c]);
    }
    for (; t < n; ++t) {
        for (std::size_t l = 0; l < 8; ++l) col[0][l] = static_cast<double>(in[l][t]);
        body(col[0]);
    }
}

template <class T, class Body>
[[gnu::always_inline]] inline void for_each_column(const T* const* in, std::size_t n, Body&& body) {
    for_each_step<v8d>(in, n, body);
}

template <class T, class Body>
[[gnu::always_inline]] inline void for_each_sample(const T* const* in, std::size_t n, Body&& body) {
    for_each_step<double[8]>(in, n, body);
}

/// Calls `kernel(in, out, work)` with `lanes` input and output row pointers for
/// the groups of rows of each piece of the loop (parallel above the common
/// threshold, on the threads that `ns_per_sample` of each input sample is worth);
/// `work` is a workspace private to the piece.  Output row r starts at out + r *
/// out_len.  A short last group is filled up with a zero row of `in_len`
/// elements whose output goes to a scratch row of `out_len` elements.
template <class T, class U, class Kernel>
void rows_in_lanes(const array2d<T>& data, U* out, std::size_t in_len, std::size_t out_len, double ns_per_sample,
                   Kernel&& kernel) {
    parallel_row_ranges(data.rows(), parallel_row_threshold, row_time(in_len, ns_per_sample), lanes,
                        [&](std::size_t begin, std::size_t end) {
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
                o[l] = l < count ? out + (r + l) * out_len : scratch.data();
            }
            kernel(in, o, work);
        }
    });
}

}  // namespace vekbase::detail
