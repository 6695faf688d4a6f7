/*
 * Computes one double per matrix row (kurtosis and spectral features), plus a time axis and the
 * magnitude spectrum of a single scan. The row features share one path: the public function checks
 * its input and prepares constants, per_row splits the rows into groups over the threads, and a
 * kernel walks the columns of a group with one row in each vector lane. Entropy and flatness try a
 * fast logarithm first and repeat the whole group with a careful one if any lane needs it. Kernels
 * see raw pointers and a column count, so sizes must be checked before per_row is called.
 */
#include "dsp/features.hpp"

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "dsp/fft.hpp"
#include "dsp/log.hpp"
#include "dsp/rows.hpp"

namespace vekbase {

namespace {

using detail::for_each_column;
using detail::lanes;

// One-core cost of each feature per value of a row (ns), which sizes its loop's team.
constexpr double kurtosis_ns = 1.9, spectral_log_ns = 2.2, spectral_sum_ns = 1.3;

/// Calls `kernel(in, result)` for groups of `lanes` rows of each piece of the
/// loop with the group's `lanes` result cells.  A short group is filled up with
/// zero rows whose results are dropped.
template <class Kernel>
buffer<double> per_row(const array2d<float>& data, double ns_per_value, Kernel&& kernel) {
    buffer<double> result(data.rows());
    const std::size_t n = data.cols();
    parallel_row_ranges(data.rows(), parallel_row_threshold, row_time(n, ns_per_value), lanes,
                        [&](std::size_t begin, std::size_t end) {
        // Local to the piece, so threads share nothing, and allocated only if a short group turns
        // up. A piece of lanes + 3 rows has a second group with count 3, whose other lanes all
        // point at this one zero row.
        std::vector<float> zeros;
        for (std::size_t r = begin; r < end; r += lanes) {
            const std::size_t count = std::min(lanes, end - r);
            if (count < lanes && zeros.empty()) zeros.assign(std::max<std::size_t>(n, 1), 0.0f);
            const float* in[lanes];
            for (std::size_t l = 0; l < lanes; ++l) in[l] = l < count ? data.row(r + l) : zeros.data();
            double res[lanes];
            kernel(in, res);
            for (std::size_t l = 0; l < count; ++l) result[r + l] = res[l];
        }
    });
    return result;
}

using detail::v8d;
using detail::v8i;

// Fourth central moment over the squared variance, without subtracting 3. Two passes are needed
// because the deviations require the finished mean. For 1, 2, 3, 4 the mean is 2.5, m2 = 5, var =
// 1.25 and m4 = 10.25, so the result is 10.25 / (1.5625 * 4) = 1.64. Zero variance, as in a row of
// zeros, gives NaN.
VEKBASE_VECTOR_CLONES void kurt_lanes(const float* const* in, std::size_t n, double* res) {
    const double inv_n = 1.0 / static_cast<double>(n);
    v8d sum = {};
    for_each_column(in, n, [&](const v8d& v) { sum += v; });
    const v8d mu = sum * inv_n;
    v8d m2 = {}, m4 = {};
    for_each_column(in, n, [&](const v8d& v) {
        const v8d d = v - mu;
        const v8d d2 = d * d;
        detail::fma_lanes(d, d, m2, m2);
        detail::fma_lanes(d2, d2, m4, m4);
    });
    const v8d var = m2 * inv_n;
    const v8d k = m4 / (var * var * static_cast<double>(n));
    for (std::size_t l = 0; l < lanes; ++l) res[l] = var[l] == 0.0 ? std::numeric_limits<double>::quiet_NaN() : k[l];
}

// The two kernels below take the fast logarithm in every lane and note whether
// an argument needed the careful one (a negative, zero, subnormal, infinite or
// NaN argument); such groups of rows, rare in practice, are computed again with it.

template <bool careful>
[[gnu::always_inline]] inline bool entropy_rows(const float* const* in, std::size_t n, double factor, double* res) {
    // The first pass finds each row's total, the second sums q * log(q) over the shares q = v /
    // total. For 1, 1, 2 in base 2 the shares are 0.25, 0.25 and 0.5, and the entropy is 0.5 + 0.5
    // + 0.5 = 1.5.
    v8d sum = {};
    for_each_column(in, n, [&](const v8d& v) { sum += v; });
    const v8d inv = 1.0 / sum;
    v8d acc = {};
    detail::v8u unusual = {};
    for_each_column(in, n, [&](const v8d& v) {
        const v8d q = v * inv;
        if constexpr (careful) {
            // Bins with q <= 0 (or NaN) are skipped.
            v8d lg, term;
            detail::log_lanes(q, lg);
            detail::fma_lanes(q, lg, acc, term);
            v8i used;
            detail::is_positive(q, used);
            // Chosen lane by lane: a skipped bin keeps that row's sum while the other rows take
            // theirs.
            acc = used ? term : acc;
        } else {
            // q == +0 adds 0 * (a finite number) = 0 to the sum: the same as skipping it.
            v8d lg;
            detail::log_plain_lanes(q, lg);
            detail::fma_lanes(q, lg, acc, acc);
            detail::v8u odd, plus_zero;
            detail::log_unusual(q, odd);
            detail::is_plus_zero(q, plus_zero);
            unusual |= odd & (plus_zero ^ 1u);
        }
    });
    bool any = false;
    for (std::size_t l = 0; l < lanes; ++l) {
        // A row with total 0 has NaN shares, so its sum is replaced by 0 here. The filler rows of
        // a short group are such rows; their NaN shares also count as unusual and send the group
        // to the careful pass.
        res[l] = sum[l] == 0.0 ? 0.0 : -factor * acc[l];
        any |= unusual[l] != 0;
    }
    return any;
}

VEKBASE_VECTOR_CLONES void entropy_lanes(const float* const* in, std::size_t n, double factor, double* res) {
    // The second call overwrites all results of the first, including those of lanes that had
    // nothing unusual.
    if (entropy_rows<false>(in, n, factor, res)) entropy_rows<true>(in, n, factor, res);
}

template <bool careful>
[[gnu::always_inline]] inline bool flatness_rows(const float* const* in, std::size_t n, double* res) {
    v8d logs = {}, sum = {};
    detail::v8u unusual = {};
    for_each_column(in, n, [&](const v8d& v) {
        // The offset keeps the logarithm of an empty bin finite, so rows of zeros stay on the fast
        // path. It enters the geometric mean only; the arithmetic mean below uses the plain
        // values.
        const v8d arg = v + 1e-10;
        v8d lg;
        if constexpr (careful) {
            detail::log_lanes(arg, lg);
        } else {
            detail::log_plain_lanes(arg, lg);
            detail::v8u odd;
            detail::log_unusual(arg, odd);
            unusual |= odd;
        }
        logs += lg;
        sum += v;
    });
    const double inv_n = 1.0 / static_cast<double>(n);
    bool any = false;
    for (std::size_t l = 0; l < lanes; ++l) {
        const double mean = sum[l] * inv_n;
        // Geometric mean over arithmetic mean, the former as exp of the mean logarithm so that a
        // long product cannot overflow. Values 1 and 4 give 2 / 2.5 = 0.8.
        res[l] = mean == 0.0 ? 0.0 : std::exp(logs[l] * inv_n) / mean;
        any |= unusual[l] != 0;
    }
    return any;
}

VEKBASE_VECTOR_CLONES void flatness_lanes(const float* const* in, std::size_t n, double* res) {
    if (flatness_rows<false>(in, n, res)) flatness_rows<true>(in, n, res);
}

VEKBASE_VECTOR_CLONES void centroid_lanes(const float* const* in, const float* f, std::size_t n, double* res) {
    using v8f = detail::v8f;
    // Mean frequency weighted by power: frequencies 0, 10, 20 with powers 1, 1, 2 give 50 / 4 =
    // 12.5. `t` advances once per column, which ties f[t] to the column being visited.
    v8d sum = {}, weighted = {};
    std::size_t t = 0;
    for_each_column(in, n, [&](const v8d& v) {
        // The samples are exact floats: the products are formed in float.
        const v8f p = __builtin_convertvector(v, v8f) * f[t++];
        sum += v;
        weighted += __builtin_convertvector(p, v8d);
    });
    for (std::size_t l = 0; l < lanes; ++l) res[l] = sum[l] == 0.0 ? 0.0 : weighted[l] / sum[l];
}

VEKBASE_VECTOR_CLONES void energy_ratio_lanes(const float* const* in, const unsigned char* high, std::size_t n,
                                              double* res) {
    v8d hi = {}, lo = {};
    std::size_t t = 0;
    for_each_column(in, n, [&](const v8d& v) {
        if (high[t++])
            hi += v;
        else
            lo += v;
    });
    // A row with nothing in the low band gives 0, even when its high band holds energy.
    for (std::size_t l = 0; l < lanes; ++l) res[l] = lo[l] == 0.0 ? 0.0 : hi[l] / lo[l];
}

// The kernels index the frequencies by column without a bound of their own, so a shorter vector
// would be read past its end.
void check_freqs(const std::vector<float>& freqs, const array2d<float>& psd, const char* what) {
    if (freqs.size() != psd.cols()) throw std::invalid_argument(what);
}

}  // namespace

buffer<double> kurt(const array2d<float>& data) {
    const std::size_t n = data.cols();
    // Handled apart because the kernel divides by n.
    if (n == 0) {
        buffer<double> r(data.rows(), init::none);
        for (double& v : r) v = std::numeric_limits<double>::quiet_NaN();
        return r;
    }
    return per_row(data, kurtosis_ns, [&](const float* const* in, double* res) { kurt_lanes(in, n, res); });
}

// Both ends are included: tzero 0, delta_t 10 and num 5 give 0, 2.5, 5, 7.5, 10. Fewer than two
// points return early, since num - 1 would be zero or wrap around.
buffer<double> time_index(double tzero, double delta_t, std::size_t num) {
    buffer<double> t(num, init::none);
    if (num == 1) t[0] = tzero;
    if (num < 2) return t;
    const double step = delta_t / static_cast<double>(num - 1);
    for (std::size_t i = 0; i < num; ++i) t[i] = std::fma(static_cast<double>(i), step, tzero);
    return t;
}

std::pair<buffer<double>, buffer<double>> fft_spec(const std::vector<float>& scan, double d) {
    const std::size_t n = scan.size();
    const std::vector<double> x(scan.begin(), scan.end());
    const std::vector<std::complex<double>> spectrum = rfft_real(x.data(), n);
    buffer<double> mag(spectrum.size(), init::none), freqs(spectrum.size(), init::none);
    // Bin spacing for samples `d` apart: 4 samples at d = 0.5 put bin k at k * 0.5.
    const double step = 1.0 / (static_cast<double>(n) * d);
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
        const double re = spectrum[k].real(), im = spectrum[k].imag();
        mag[k] = std::sqrt(std::fma(re, re, im * im));
        freqs[k] = static_cast<double>(k) * step;
    }
    return {std::move(mag), std::move(freqs)};
}

buffer<double> spectral_entropy(const array2d<float>& psd, double base) {
    // Turns natural logarithms into base `base`. A base of 1 has logarithm 0 and would make the
    // factor infinite.
    const double factor = 1.0 / std::log(base);
    const std::size_t n = psd.cols();
    return per_row(psd, spectral_log_ns,
                   [&](const float* const* in, double* res) { entropy_lanes(in, n, factor, res); });
}

buffer<double> spectral_flatness(const array2d<float>& psd) {
    const std::size_t n = psd.cols();
    if (n == 0) return buffer<double>(psd.rows());
    return per_row(psd, spectral_log_ns, [&](const float* const* in, double* res) { flatness_lanes(in, n, res); });
}

buffer<double> spectral_centroid(const std::vector<float>& freqs, const array2d<float>& psd) {
    check_freqs(freqs, psd, "spectral_centroid: freqs/psd length mismatch");
    const std::size_t n = psd.cols();
    return per_row(psd, spectral_sum_ns,
                   [&](const float* const* in, double* res) { centroid_lanes(in, freqs.data(), n, res); });
}

buffer<double> spectral_energy_ratio(const std::vector<float>& freqs, const array2d<float>& psd,
                                     double critical_freq) {
    check_freqs(freqs, psd, "spectral_energy_ratio: freqs/psd length mismatch");
    const std::size_t n = psd.cols();
    std::vector<unsigned char> high(n);
    // Worked out once and only read by the threads. A bin exactly at critical_freq counts as high:
    // frequencies 0, 10, 20 with a limit of 10 give 0, 1, 1, and powers 1, 1, 2 then give a ratio
    // of 3 / 1 = 3.
    for (std::size_t k = 0; k < n; ++k) high[k] = critical_freq <= static_cast<double>(freqs[k]) ? 1 : 0;
    return per_row(psd, spectral_sum_ns,
                   [&](const float* const* in, double* res) { energy_ratio_lanes(in, high.data(), n, res); });
}

}  // namespace vekbase
