// Operations on the time axis of every signal: cutting a time window, gating on
// the first strong echo, and downsampling.  Each builds the new matrix, start
// list and header completely before installing them, so a failure changes nothing
// (apart from loading a deferred scan).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "dsp/gates.hpp"
#include "dsp/iir.hpp"
#include "scan/scan.hpp"

namespace vekbase {
namespace {

// One-core cost per input sample (ns) of the gating search and of the
// downsampling modes, which sizes their loops' teams.
constexpr double zgate_ns = 0.1, sample_ns = 0.1, mean_ns = 0.75, median_ns = 0.5;

std::string printf_f(double v) {
    const int n = std::snprintf(nullptr, 0, "%f", v);
    std::string s(static_cast<std::size_t>(n), '\0');
    std::snprintf(s.data(), s.size() + 1, "%f", v);
    return s;
}

/// A rounded time in ns as int64; values no int64 can hold are refused rather
/// than converted with undefined results.
std::int64_t to_ns(double t, const char* operation) {
    if (!(t >= -9.2e18 && t <= 9.2e18))
        throw std::overflow_error(std::string(operation) + ": time origin out of the int64 range");
    return static_cast<std::int64_t>(t);
}

// Every sum of int8 samples is an integer well inside double's exact range, so
// integer accumulation gives the double sum exactly; only (1/factor) * sum rounds.
VEKBASE_VECTOR_CLONES
void mean_row(const std::int8_t* x, std::size_t factor, std::size_t m, double inv, std::int8_t* out) {
    for (std::size_t j = 0; j < m; ++j) {
        std::int64_t sum = 0;
        const std::int8_t* seg = x + j * factor;
        for (std::size_t k = 0; k < factor; ++k) sum += seg[k];
        out[j] = static_cast<std::int8_t>(inv * static_cast<double>(sum));
    }
}

/// Median of one segment: the middle value, or the mean of the two middle
/// values for an even length, truncated toward zero.  `scratch` holds `factor` ints.
std::int8_t segment_median(const std::int8_t* seg, std::size_t factor, int* scratch) {
    const std::size_t half = factor / 2;
    if (factor <= 16) {
        // Small segments: an insertion sort in registers beats any selection.
        for (std::size_t k = 0; k < factor; ++k) {
            const int v = seg[k];
            std::size_t p = k;
            for (; p > 0 && scratch[p - 1] > v; --p) scratch[p] = scratch[p - 1];
            scratch[p] = v;
        }
    } else {
        for (std::size_t k = 0; k < factor; ++k) scratch[k] = seg[k];
        std::nth_element(scratch, scratch + half, scratch + factor);
        if (factor % 2 == 0) std::nth_element(scratch, scratch + half - 1, scratch + half);
    }
    if (factor % 2) return static_cast<std::int8_t>(scratch[half]);
    const double mid = (static_cast<double>(scratch[half - 1]) + static_cast<double>(scratch[half])) * 0.5;
    return static_cast<std::int8_t>(mid);
}

/// Medians of the segments of one row; lengths 2 to 4 by min/max networks,
/// which the compiler runs over many segments at once.
VEKBASE_VECTOR_CLONES
void median_row(const std::int8_t* x, std::size_t factor, std::size_t m, int* scratch, std::int8_t* out) {
    // (a + b) * 0.5 truncated toward zero equals (a + b) / 2 in integer division.
    switch (factor) {
        case 2:
            for (std::size_t j = 0; j < m; ++j) out[j] = static_cast<std::int8_t>((x[2 * j] + x[2 * j + 1]) / 2);
            return;
        case 3:
            for (std::size_t j = 0; j < m; ++j) {
                const int a = x[3 * j], b = x[3 * j + 1], c = x[3 * j + 2];
                out[j] = static_cast<std::int8_t>(std::max(std::min(a, b), std::min(std::max(a, b), c)));
            }
            return;
        case 4:
            for (std::size_t j = 0; j < m; ++j) {
                const int a = x[4 * j], b = x[4 * j + 1], c = x[4 * j + 2], d = x[4 * j + 3];
                const int lo = std::max(std::min(a, b), std::min(c, d));
                const int hi = std::min(std::max(a, b), std::max(c, d));
                out[j] = static_cast<std::int8_t>((lo + hi) / 2);
            }
            return;
        default:
            for (std::size_t j = 0; j < m; ++j) out[j] = segment_median(x + j * factor, factor, scratch);
    }
}

}  // namespace

std::pair<std::size_t, std::size_t> window_columns(const vek_header& header, std::size_t len, double start_time,
                                                   double end_time) {
    const double fs = header.samplerate, tz = static_cast<double>(header.tzero);
    const double spn = fs * 0.001;
    const double d0 = std::rint((start_time - tz) * spn), d1 = std::rint((end_time - tz) * spn);
    // Clamped in double so that no out-of-range value is ever converted.
    const double lo = std::max(d0, 0.0), hi = std::min(d1, static_cast<double>(len));
    if (!(lo < hi))
        throw std::invalid_argument("Invalid time range [" + printf_f(start_time) + ", " + printf_f(end_time) + "] ns");
    return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

namespace {

/// The header of the samples [i0, ...) of `header`'s signals, `m` of them.
vek_header window_header(const vek_header& header, std::size_t i0, std::size_t m) {
    const double fs = header.samplerate, tz = static_cast<double>(header.tzero);
    vek_header h = header;
    h.scanlen = static_cast<std::int64_t>(m);
    h.tzero = to_ns(std::rint(std::fma(static_cast<double>(i0), 1000.0 / fs, tz)), "time_range_select");
    return h;
}

}  // namespace

vek_scan vek_scan::time_range_select(double start_time, double end_time) const {
    check_grid();
    const auto [i0, i1] = window_columns(header, data.cols(), start_time, end_time);
    const std::size_t m = i1 - i0;
    vek_header h = window_header(header, i0, m);
    array2d<std::int8_t> cut(data.rows(), m, init::none);
    for (std::size_t r = 0; r < data.rows(); ++r) std::memcpy(cut.mutable_row(r), data.row(r) + i0, m);
    return vek_scan(std::move(cut), std::move(h), std::nullopt, labels);
}

void vek_scan::time_range_select_ip(double start_time, double end_time) {
    *this = time_range_select(start_time, end_time);
}

vek_scan vek_scan::streamed_time_range_select(double start_time, double end_time) const {
    check_layout();
    const auto [i0, i1] = window_columns(header, signal_length(), start_time, end_time);
    vek_header h = window_header(header, i0, i1 - i0);
    // window() reads exactly these samples, and only the blocks of a file that hold them.
    array2d<std::int8_t> cut = window(start_time, end_time, 0, static_cast<std::int64_t>(n_signals()));
    return vek_scan(std::move(cut), std::move(h), std::nullopt, labels);
}

void vek_scan::streamed_time_range_select_ip(double start_time, double end_time) {
    *this = streamed_time_range_select(start_time, end_time);
}

namespace {

/// The gated signals, header and starts of `scan` (see zgate_ip), built without
/// changing it from its signals block by block (for_each_block): checked as
/// its header describes them, which a loaded scan must have been already.
new_signals zgate(const vek_scan& scan, double threshold, std::int64_t length) {
    scan.check_layout();
    const start_list& starts = scan.starts;
    const std::size_t len = scan.signal_length(), n = scan.n_signals();
    if (length < 1) throw std::invalid_argument("Length must be a positive integer.");
    if (static_cast<std::uint64_t>(length) > len)
        throw std::invalid_argument("Zgate length cannot be greater than scan length.");
    // Written so that NaN is refused too.
    if (!(threshold >= 0.0 && threshold <= 1.0))
        throw std::invalid_argument("Threshold must be between 0.0 and 1.0.");
    // Existing starts are accumulated signal by signal.
    if (starts) check_per_signal(starts->size(), n, "The start index list");

    const auto width = static_cast<std::size_t>(length);
    const std::size_t max_start = len - width;
    // Samples are integers, so reaching threshold * 127 is reaching its ceiling;
    // the gate maps' interface follower cuts at the same sample.
    const int level = static_cast<int>(std::ceil(threshold * 127.0));
    array2d<std::int8_t> gated = scan.signal_matrix(n, width, init::zero);
    std::vector<std::int32_t> rel(n);
    scan.for_each_block([&](std::size_t first, std::size_t count, const std::int8_t* rows) {
        parallel_rows(count, parallel_row_threshold, row_time(len, zgate_ns), [&](std::size_t k) {
            const std::size_t i = first + k;
            const std::int8_t* x = rows + k * len;
            const std::size_t j = first_reaching(x, len, level);
            if (j == len) {
                rel[i] = -1;  // never reaches the threshold: the row stays zero
                return;
            }
            const std::size_t s = std::min(j, max_start);
            rel[i] = static_cast<std::int32_t>(s);
            std::memcpy(gated.mutable_row(i), x + s, width);
        });
    });

    std::vector<std::int32_t> new_starts;
    if (!starts) {
        new_starts = std::move(rel);
    } else {
        new_starts.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t old = (*starts)[i];
            if (rel[i] != -1 && old != -1) {
                const std::int64_t sum = std::int64_t{old} + rel[i];
                new_starts[i] = static_cast<std::int32_t>(
                    std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
            } else {
                // Unaligned before means unaligned after, even when it crossed now.
                new_starts[i] = -1;
                std::memset(gated.mutable_row(i), 0, width);
            }
        }
    }

    vek_header h = scan.header;
    start_list final_starts = std::move(new_starts);
    if (!final_starts->empty()) {
        const std::int32_t o = final_starts->front();
        const bool all_equal = std::all_of(final_starts->begin(), final_starts->end(),
                                           [o](std::int32_t v) { return v == o; });
        if (all_equal && o >= 0) {
            // Every window began at the same sample: that is a shift of the time origin.
            const std::int64_t shift =
                to_ns(std::rint(static_cast<double>(o) / h.samplerate * 1000.0), "zgate");
            if (__builtin_add_overflow(h.tzero, shift, &h.tzero))
                throw std::overflow_error("zgate: time origin out of the int64 range");
            final_starts.reset();
        }
    }
    h.scanlen = length;
    return {std::move(gated), std::move(h), std::move(final_starts)};
}

/// The downsampled signals, header and starts of `scan` (see downsample), built
/// as zgate builds its own.
new_signals downsampling(const vek_scan& scan, std::uint64_t factor, downsample_mode mode) {
    scan.check_layout();
    const std::size_t len = scan.signal_length(), n = scan.n_signals();
    if (factor == 0) throw std::invalid_argument("Downsampling factor must be at least 1.");
    if (factor > len) throw std::invalid_argument("Downsampling factor cannot be greater than scan length.");
    const auto f = static_cast<std::size_t>(factor);
    const std::size_t m = len / f;

    vek_header h = scan.header;
    if (__builtin_mul_overflow(h.downsample_factor, static_cast<std::int64_t>(f), &h.downsample_factor))
        throw std::overflow_error("downsample: downsample_factor out of the int64 range");
    h.scanlen = static_cast<std::int64_t>(m);
    h.samplerate = scan.header.samplerate / static_cast<double>(f);
    // Depends only on the signal length and the factor: raised before any block is read.
    if (mode == downsample_mode::decimate) check_decimation(len, f);

    array2d<std::int8_t> out = scan.signal_matrix(n, m, init::zero);
    const double inv = 1.0 / static_cast<double>(f);
    scan.for_each_block([&](std::size_t first, std::size_t count, const std::int8_t* rows) {
        auto row = [&](std::size_t k) { return rows + k * len; };
        std::int8_t* const y = out.mutable_row(first);
        switch (mode) {
            case downsample_mode::sample:
                parallel_rows(count, parallel_row_threshold, row_time(len, sample_ns), [&](std::size_t k) {
                    for (std::size_t j = 0; j < m; ++j) y[k * m + j] = row(k)[j * f];
                });
                break;
            case downsample_mode::mean:
                parallel_rows(count, parallel_row_threshold, row_time(len, mean_ns),
                              [&](std::size_t k) { mean_row(row(k), f, m, inv, y + k * m); });
                break;
            case downsample_mode::median:
                parallel_rows(count, parallel_row_threshold, row_time(len, median_ns), [&](std::size_t k) {
                    thread_local std::vector<int> scratch;
                    scratch.resize(f);
                    median_row(row(k), f, m, scratch.data(), y + k * m);
                });
                break;
            case downsample_mode::decimate:
                decimate_rows_into(array2d<std::int8_t>::view(rows, count, len), f, y);
                break;
        }
    });

    start_list new_starts = scan.starts;
    if (new_starts)
        for (std::int32_t& s : *new_starts)
            s = s < 0 ? -1 : static_cast<std::int32_t>(static_cast<std::uint64_t>(s) / factor);
    return {std::move(out), std::move(h), std::move(new_starts)};
}

}  // namespace

// The specified forms load a deferred scan first, then build from its matrix.

void vek_scan::zgate_ip(double threshold, std::int64_t length) {
    check_grid();
    install(zgate(*this, threshold, length));
}

vek_scan vek_scan::zgate_copy(double threshold, std::int64_t length) const {
    check_grid();
    return with_signals(zgate(*this, threshold, length));
}

void vek_scan::downsample(std::uint64_t factor, downsample_mode mode) {
    check_grid();
    install(downsampling(*this, factor, mode));
}

vek_scan vek_scan::downsampled(std::uint64_t factor, downsample_mode mode) const {
    check_grid();
    return with_signals(downsampling(*this, factor, mode));
}

vek_scan vek_scan::streamed_zgate(double threshold, std::int64_t length) const {
    return with_signals(zgate(*this, threshold, length));
}

void vek_scan::streamed_zgate_ip(double threshold, std::int64_t length) {
    install(zgate(*this, threshold, length));
    source.reset();  // the signals are the result now, not the file's
}

vek_scan vek_scan::streamed_downsample(std::uint64_t factor, downsample_mode mode) const {
    return with_signals(downsampling(*this, factor, mode));
}

void vek_scan::streamed_downsample_ip(std::uint64_t factor, downsample_mode mode) {
    install(downsampling(*this, factor, mode));
    source.reset();
}

}  // namespace vekbase
