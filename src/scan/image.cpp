// C-scan images (one value per signal) and the normalised float matrix.  Each is
// one pass over the matrix at memory speed: the per-row kernels are written so
// the compiler vectorises them, and compiled once per vector width.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <tuple>

#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "scan/scan.hpp"

namespace vekbase {
namespace {

// One-core cost per sample (ns) of the largest-sample reductions, of the sum of
// squares and of the normalisation, which size their loops' teams.
constexpr double extreme_ns = 0.05, power_ns = 0.1, normalize_ns = 0.45;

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
array2d<T> reduce_rows(const vek_scan& s, double ns, Reduce reduce) {
    s.check_grid();
    array2d<T> image(static_cast<std::size_t>(s.header.nlines), static_cast<std::size_t>(s.header.scanspline));
    const std::size_t len = s.data.cols();
    if (len == 0) return image;  // no sample to reduce: zeros (power: an empty sum)
    T* out = image.mutable_data();
    parallel_rows(s.data.rows(), parallel_row_threshold, row_time(len, ns),
                  [&](std::size_t r) { out[r] = reduce(s.data.row(r), len); });
    return image;
}

/// Element r of `out` from samples [col0, col1) of signal r, for every signal:
/// from memory in a parallel loop, or from a deferred scan's file block by
/// block (each block's rows on the thread that inflated it).
template <class T, class Reduce>
void reduce_window(const vek_scan& s, std::size_t col0, std::size_t col1, T* out, double ns, Reduce reduce) {
    const std::size_t n = s.n_signals(), width = col1 - col0;
    if (s.loaded()) {
        parallel_rows(n, parallel_row_threshold, row_time(width, ns),
                      [&](std::size_t r) { out[r] = reduce(s.data.row(r) + col0, width); });
        return;
    }
    if (n == 0) return;
    row_sink<std::int8_t> sink;
    sink.deliver = [&](std::size_t first, std::size_t count, const std::int8_t* rows, std::size_t stride) {
        for (std::size_t k = 0; k < count; ++k) out[first + k] = reduce(rows + k * stride, width);
    };
    const row_run all{0, n};
    s.source->read_rows({&all, 1}, col0, col1, sink);
}

}  // namespace

image_mode parse_image_mode(std::string_view mode) {
    if (mode == "max") return image_mode::max;
    if (mode == "absmax") return image_mode::absmax;
    if (mode == "power") return image_mode::power;
    throw std::invalid_argument("Unsupported image type: " + std::string(mode));
}

c_scan_image vek_scan::image_of(image_mode mode, std::optional<std::pair<double, double>> window) const {
    // The header's grid must describe the signals (checked against the file's
    // extents while deferred, without reading the samples).
    check_layout();
    const std::size_t len = loaded() ? data.cols() : source->cols();
    std::size_t col0 = 0, col1 = len;
    if (window) std::tie(col0, col1) = window_columns(header, len, window->first, window->second);
    const auto lines = static_cast<std::size_t>(header.nlines), cols = static_cast<std::size_t>(header.scanspline);
    c_scan_image image;
    image.mode = mode;
    if (mode == image_mode::power) {
        image.power = array2d<float>(lines, cols);
        if (col0 < col1) reduce_window(*this, col0, col1, image.power.mutable_data(), power_ns, row_power);
    } else {
        image.counts = array2d<std::int8_t>(lines, cols);
        if (col0 < col1)
            reduce_window(*this, col0, col1, image.counts.mutable_data(), extreme_ns,
                          mode == image_mode::max ? row_max : row_absmax);
    }
    return image;
}

array2d<std::int8_t> vek_scan::image_max() const { return reduce_rows<std::int8_t>(*this, extreme_ns, row_max); }

array2d<std::int8_t> vek_scan::image_absmax() const {
    return reduce_rows<std::int8_t>(*this, extreme_ns, row_absmax);
}

array2d<float> vek_scan::image_power() const { return reduce_rows<float>(*this, power_ns, row_power); }

array2d<float> vek_scan::normalized_data() const {
    ensure_loaded();
    const std::size_t len = data.cols();
    array2d<float> out(data.rows(), len, init::none);
    parallel_rows(data.rows(), parallel_row_threshold, row_time(len, normalize_ns),
                  [&](std::size_t r) { row_normalize(data.row(r), out.mutable_row(r), len); });
    return out;
}

}  // namespace vekbase
