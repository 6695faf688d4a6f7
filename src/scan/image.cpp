// C-scan images (one value per signal) and the normalised float matrix.  Each is
// one pass over the matrix at memory speed: the per-row kernels are written so
// the compiler vectorises them, and compiled once per vector width.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "scan/scan.hpp"

namespace vekbase {
namespace {

VEKBASE_VECTOR_CLONES
std::int8_t row_max(const std::int8_t* x, std::size_t n) {
    std::int8_t hi = x[0];
    for (std::size_t j = 1; j < n; ++j) hi = std::max(hi, x[j]);
    return hi;
}

VEKBASE_VECTOR_CLONES
std::int8_t row_absmax(const std::int8_t* x, std::size_t n) {
    std::int8_t hi = x[0], lo = x[0];
    for (std::size_t j = 1; j < n; ++j) {
        hi = std::max(hi, x[j]);
        lo = std::min(lo, x[j]);
    }
    // Magnitudes in int so that |-128| is 128, then saturated to the int8 range.
    const int mag = std::max(std::abs(int{hi}), std::abs(int{lo}));
    return static_cast<std::int8_t>(std::min(mag, 127));
}

// Every term is an integer of at most 2^14, so integer sums equal the double sums
// exactly; blocks of 2^16 terms keep each int32 partial sum below 2^30.
VEKBASE_VECTOR_CLONES
float row_power(const std::int8_t* x, std::size_t n) {
    constexpr std::size_t block = std::size_t{1} << 16;
    std::int64_t total = 0;
    for (std::size_t b = 0; b < n; b += block) {
        const std::size_t e = std::min(n, b + block);
        std::int32_t s = 0;
        for (std::size_t j = b; j < e; ++j) s += std::int32_t{x[j]} * std::int32_t{x[j]};
        total += s;
    }
    return static_cast<float>(static_cast<double>(total));
}

VEKBASE_VECTOR_CLONES
void row_normalize(const std::int8_t* x, float* out, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<float>(x[j]) * 0.0078125f;
}

// Frame shared by the three images: result (nlines, cols), element i from signal i.
template <class T, class Reduce>
array2d<T> reduce_rows(const vek_scan& s, Reduce reduce) {
    s.check_grid();
    array2d<T> image(static_cast<std::size_t>(s.header.nlines), static_cast<std::size_t>(s.header.scanspline));
    const std::size_t len = s.data.cols();
    if (len == 0) return image;  // no sample to reduce: zeros (power: an empty sum)
    T* out = image.mutable_data();
    parallel_rows(s.data.rows(), parallel_row_threshold,
                  [&](std::size_t r) { out[r] = reduce(s.data.row(r), len); });
    return image;
}

}  // namespace

array2d<std::int8_t> vek_scan::image_max() const { return reduce_rows<std::int8_t>(*this, row_max); }

array2d<std::int8_t> vek_scan::image_absmax() const { return reduce_rows<std::int8_t>(*this, row_absmax); }

array2d<float> vek_scan::image_power() const { return reduce_rows<float>(*this, row_power); }

array2d<float> vek_scan::normalized_data() const {
    ensure_loaded();
    const std::size_t len = data.cols();
    array2d<float> out(data.rows(), len, init::none);
    parallel_rows(data.rows(), parallel_row_threshold,
                  [&](std::size_t r) { row_normalize(data.row(r), out.mutable_row(r), len); });
    return out;
}

}  // namespace vekbase
