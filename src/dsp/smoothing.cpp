#include "dsp/smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "dsp/fft.hpp"
#include "dsp/rows.hpp"

namespace vekbase {

namespace {

using detail::check_rows_not_empty;
using detail::lanes;
using detail::owning_copy;
using detail::rows_in_lanes;

// Savitzky-Golay rows are costlier per row than the other loops, so they split earlier.
constexpr std::size_t savgol_parallel_threshold = 4;
// Rows per transform call of the envelope: enough to fill the library's vector
// lanes, few enough that the group's buffers stay in the core's cache.
constexpr std::size_t envelope_group = 8;
// One-core cost per sample (ns) of each smoother, which sizes its loop's team.
constexpr double savgol_ns = 2.7, medfilt_ns = 7.0, moving_average_ns = 1.5, detrend_ns = 4.0, envelope_ns = 8.0,
                 zscore_ns = 3.4, rescale_ns = 0.9;

/// out[t] = float(sum over i of coef[i] * x[t + i]), fused and in order of i, for
/// t < count.  Blocks of outputs keep their sums in registers across the taps.
VEKBASE_VECTOR_CLONES void convolve_row(const double* __restrict x, const double* __restrict coef, std::size_t taps,
                                        float* __restrict out, std::size_t count) {
    constexpr std::size_t block = 32;
    std::size_t t = 0;
    for (; t + block <= count; t += block) {
        double acc[block] = {};
        for (std::size_t i = 0; i < taps; ++i) {
            const double c = coef[i];
            const double* xi = x + t + i;
            for (std::size_t b = 0; b < block; ++b) acc[b] = std::fma(c, xi[b], acc[b]);
        }
        for (std::size_t b = 0; b < block; ++b) out[t + b] = static_cast<float>(acc[b]);
    }
    for (; t < count; ++t) {
        double acc = 0.0;
        for (std::size_t i = 0; i < taps; ++i) acc = std::fma(coef[i], x[t + i], acc);
        out[t] = static_cast<float>(acc);
    }
}

VEKBASE_VECTOR_CLONES void magnitude_row(const std::complex<double>* z, std::size_t n, float* out) {
    for (std::size_t t = 0; t < n; ++t) {
        const double re = z[t].real(), im = z[t].imag();
        out[t] = static_cast<float>(std::sqrt(std::fma(re, re, im * im)));
    }
}

/// Gaussian elimination with partial pivoting on `a` (n x n, row-major) and `r`
/// in place, then back substitution.
VEKBASE_VECTOR_CLONES std::vector<double> eliminate(std::vector<double>& a, std::vector<double>& r,
                                                bool check_pivots) {
    const std::size_t n = r.size();
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        for (std::size_t row = k + 1; row < n; ++row)
            if (std::fabs(a[row * n + k]) > std::fabs(a[p * n + k])) p = row;
        if (p != k) {
            for (std::size_t c = 0; c < n; ++c) std::swap(a[k * n + c], a[p * n + c]);
            std::swap(r[k], r[p]);
        }
        const double pivot = a[k * n + k];
        if (check_pivots && pivot == 0.0) throw std::runtime_error("solve_linear: singular system");
        const double inv = 1.0 / pivot;
        for (std::size_t row = k + 1; row < n; ++row) {
            const double f = inv * a[row * n + k];
            if (f == 0.0) continue;
            for (std::size_t c = k; c < n; ++c) a[row * n + c] = std::fma(-f, a[k * n + c], a[row * n + c]);
            r[row] = std::fma(-f, r[k], r[row]);
        }
    }
    std::vector<double> x(n, 0.0);
    for (std::size_t i = n; i-- > 0;) {
        double s = 0.0;
        for (std::size_t m = i + 1; m < n; ++m) s = std::fma(a[i * n + m], x[m], s);
        x[i] = (r[i] - s) / a[i * n + i];
    }
    return x;
}

/// Powers v^0 .. v^p of every position, by repeated multiplication.
std::vector<double> vandermonde(const std::vector<double>& v, std::size_t p1) {
    std::vector<double> a(v.size() * p1);
    for (std::size_t j = 0; j < v.size(); ++j) {
        double x = 1.0;
        for (std::size_t k = 0; k < p1; ++k) {
            a[j * p1 + k] = x;
            x *= v[j];
        }
    }
    return a;
}

/// AᵀA of a (rows x p1) matrix with fused accumulation, lower triangle mirrored.
std::vector<double> normal_matrix(const std::vector<double>& a, std::size_t rows, std::size_t p1) {
    std::vector<double> n(p1 * p1);
    for (std::size_t k1 = 0; k1 < p1; ++k1)
        for (std::size_t k2 = 0; k2 <= k1; ++k2) {
            double s = 0.0;
            for (std::size_t j = 0; j < rows; ++j) s = std::fma(a[j * p1 + k1], a[j * p1 + k2], s);
            n[k1 * p1 + k2] = s;
            n[k2 * p1 + k1] = s;
        }
    return n;
}

/// The polynomial fit of one end: B (local positions 0 .. W-1) and BᵀB, built once.
struct edge_fit {
    std::size_t w = 0, p1 = 0;
    std::vector<double> b, btb;

    edge_fit(std::size_t window_length, std::size_t polyorder) : w(window_length), p1(polyorder + 1) {
        std::vector<double> pos(w);
        for (std::size_t i = 0; i < w; ++i) pos[i] = static_cast<double>(i);
        b = vandermonde(pos, p1);
        btb = normal_matrix(b, w, p1);
    }
};

/// Fits samples x[offset .. offset + W) of one row and writes positions [t0, t1) to out.
VEKBASE_VECTOR_CLONES void fit_edge_row(const edge_fit& fit, const float* x, std::size_t offset, std::size_t t0,
                                        std::size_t t1, float* out) {
    const std::size_t w = fit.w, p1 = fit.p1;
    std::vector<double> rhs(p1, 0.0);
    for (std::size_t k = 0; k < p1; ++k) {
        double s = 0.0;
        for (std::size_t i = 0; i < w; ++i) s = std::fma(fit.b[i * p1 + k], static_cast<double>(x[offset + i]), s);
        rhs[k] = s;
    }
    std::vector<double> a = fit.btb;
    const std::vector<double> c = eliminate(a, rhs, false);
    for (std::size_t t = t0; t < t1; ++t) {
        const double u = static_cast<double>(t - offset);
        double y = c[p1 - 1];
        for (std::size_t k = p1 - 1; k-- > 0;) y = y * u + c[k];
        out[t] = static_cast<float>(y);
    }
}

/// One row of savgol: the convolution inside, the end fits at either end; `x` is
/// scratch for the row's n samples as doubles.
VEKBASE_VECTOR_CLONES void savgol_row(const float* src, float* dst, std::size_t n, const std::vector<double>& coef,
                                      const edge_fit& fit, double* x) {
    const std::size_t w = coef.size(), h = w / 2;
    for (std::size_t t = 0; t < n; ++t) x[t] = static_cast<double>(src[t]);
    convolve_row(x, coef.data(), w, dst + h, n - 2 * h);
    fit_edge_row(fit, src, 0, 0, h, dst);
    fit_edge_row(fit, src, n - w, n - h, n, dst);
}

// --- median -------------------------------------------------------------------

/// Mirror index for any offset: the reflection about the end samples repeated
/// with period 2n - 2, so a kernel longer than the row never leaves it.
std::size_t mirror_index(std::ptrdiff_t i, std::size_t n) {
    if (n == 1) return 0;
    const std::size_t period = 2 * n - 2;
    const std::size_t a = static_cast<std::size_t>(i < 0 ? -i : i) % period;
    return a < n ? a : period - a;
}

/// Medians of windows of K consecutive values of `ext`, 16 outputs at a time: a
/// full odd-even transposition sort of the K values runs in every lane.  Only for
/// rows without NaN, where the order is total and the median is a unique value.
template <std::size_t K>
[[gnu::always_inline]] inline void median_network(const float* ext, float* out, std::size_t count) {
    constexpr std::size_t block = 16;
    auto sort_lanes = [](float (&v)[K][block], std::size_t width) {
        for (std::size_t round = 0; round < K; ++round)
            for (std::size_t i = round % 2; i + 1 < K; i += 2)
                for (std::size_t b = 0; b < width; ++b) {
                    const float lo = v[i + 1][b] < v[i][b] ? v[i + 1][b] : v[i][b];
                    const float hi = v[i + 1][b] < v[i][b] ? v[i][b] : v[i + 1][b];
                    v[i][b] = lo;
                    v[i + 1][b] = hi;
                }
    };
    std::size_t j = 0;
    for (; j + block <= count; j += block) {
        float v[K][block];
        for (std::size_t m = 0; m < K; ++m)
            for (std::size_t b = 0; b < block; ++b) v[m][b] = ext[j + m + b];
        sort_lanes(v, block);
        for (std::size_t b = 0; b < block; ++b) out[j + b] = v[K / 2][b];
    }
    if (j < count) {
        const std::size_t width = count - j;
        float v[K][block] = {};
        for (std::size_t m = 0; m < K; ++m)
            for (std::size_t b = 0; b < width; ++b) v[m][b] = ext[j + m + b];
        sort_lanes(v, width);
        for (std::size_t b = 0; b < width; ++b) out[j + b] = v[K / 2][b];
    }
}

VEKBASE_VECTOR_CLONES bool median_small(std::size_t k, const float* ext, float* out, std::size_t count) {
    switch (k) {
        case 3: median_network<3>(ext, out, count); return true;
        case 5: median_network<5>(ext, out, count); return true;
        case 7: median_network<7>(ext, out, count); return true;
        case 9: median_network<9>(ext, out, count); return true;
        default: return false;
    }
}

/// NaN sorts after every number, so the selection always sees a strict weak order.
bool nan_last_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

void median_select(const float* ext, std::size_t k, float* out, std::size_t count, std::vector<double>& window) {
    window.resize(k);
    for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t m = 0; m < k; ++m) window[m] = static_cast<double>(ext[j + m]);
        auto mid = window.begin() + static_cast<std::ptrdiff_t>(k / 2);
        std::nth_element(window.begin(), mid, window.end(), nan_last_less);
        out[j] = static_cast<float>(*mid);
    }
}

// --- reductions over rows side by side -------------------------------------------

/// The mean of each lane's row: the sum in sample order, times 1/n.
[[gnu::always_inline]] inline void lane_means(const float* const* in, std::size_t n, double* mean) {
    const double inv_n = 1.0 / static_cast<double>(n);
    double sum[lanes] = {};
    detail::for_each_sample(in, n, [&](const double* x) {
        for (std::size_t l = 0; l < lanes; ++l) sum[l] += x[l];
    });
    for (std::size_t l = 0; l < lanes; ++l) mean[l] = inv_n * sum[l];
}

VEKBASE_VECTOR_CLONES void detrend_lanes(const float* const* in, float* const* out, std::size_t n,
                                         const double* tc, double tbar, double inv_stt) {
    double mean[lanes], acc[lanes] = {};
    lane_means(in, n, mean);
    std::size_t t = 0;
    detail::for_each_sample(in, n, [&](const double* x) {
        const double tct = tc[t++];
        for (std::size_t l = 0; l < lanes; ++l) acc[l] = std::fma(tct, x[l] - mean[l], acc[l]);
    });
    for (std::size_t l = 0; l < lanes; ++l) {
        const double s = inv_stt * acc[l];
        const double m = tbar * s - mean[l];
        const float* x = in[l];
        float* y = out[l];
        for (std::size_t i = 0; i < n; ++i)
            y[i] = static_cast<float>(std::fma(-s, static_cast<double>(i), static_cast<double>(x[i]) + m));
    }
}

VEKBASE_VECTOR_CLONES void zscore_lanes(const float* const* in, float* const* out, std::size_t n) {
    const double inv_n = 1.0 / static_cast<double>(n);
    double mean[lanes], acc[lanes] = {};
    lane_means(in, n, mean);
    detail::for_each_sample(in, n, [&](const double* x) {
        for (std::size_t l = 0; l < lanes; ++l) {
            const double d = x[l] - mean[l];
            acc[l] = std::fma(d, d, acc[l]);
        }
    });
    for (std::size_t l = 0; l < lanes; ++l) {
        const double var = acc[l] * inv_n;
        const double factor = var == 0.0 ? 1.0 : 1.0 / std::sqrt(var);
        const double mu = mean[l];
        const float* x = in[l];
        float* y = out[l];
        for (std::size_t t = 0; t < n; ++t) y[t] = static_cast<float>((static_cast<double>(x[t]) - mu) * factor);
    }
}

VEKBASE_VECTOR_CLONES void normalize_max_row(const float* x, float* y, std::size_t n) {
    // The largest magnitude does not depend on the order of comparison, so partial
    // maxima over interleaved positions give the row's maximum.
    constexpr std::size_t parts = 16;
    double part[parts] = {};
    std::size_t t = 0;
    for (; t + parts <= n; t += parts)
        for (std::size_t j = 0; j < parts; ++j) {
            const double v = std::fabs(static_cast<double>(x[t + j]));
            part[j] = v > part[j] ? v : part[j];
        }
    double a = 0.0;
    for (; t < n; ++t) {
        const double v = std::fabs(static_cast<double>(x[t]));
        a = v > a ? v : a;
    }
    for (double p : part) a = p > a ? p : a;
    const double factor = a == 0.0 ? 1.0 : 1.0 / a;
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(static_cast<double>(x[i]) * factor);
}

VEKBASE_VECTOR_CLONES void normalize_minmax_row(const float* x, float* y, std::size_t n) {
    double mn = static_cast<double>(x[0]), mx = mn;
    for (std::size_t t = 1; t < n; ++t) {
        const double v = static_cast<double>(x[t]);
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
    }
    double range = mx - mn;
    if (range == 0.0) range = 1.0;
    const double inv = 1.0 / range;
    for (std::size_t t = 0; t < n; ++t) y[t] = static_cast<float>(inv * (static_cast<double>(x[t]) - mn));
}

/// Solves the dense n x n system `a` (row-major) x = `r` by Gaussian elimination
/// with partial pivoting; throws std::runtime_error on a zero pivot.
std::vector<double> solve_linear(std::vector<double> a, std::vector<double> r) { return eliminate(a, r, true); }

}  // namespace

array2d<float> savgol(const array2d<float>& data, std::size_t window_length, std::size_t polyorder) {
    const std::size_t n = data.cols(), w = window_length;
    check_rows_not_empty(data);
    if (n < w)
        throw std::invalid_argument(
            "If mode is 'interp', window_length must be less than or equal to the size of x.");
    if (polyorder >= w) throw std::invalid_argument("polyorder must be less than window_length.");

    const std::size_t h = w / 2, p1 = polyorder + 1;
    std::vector<double> pos(w);
    for (std::size_t j = 0; j < w; ++j) pos[j] = static_cast<double>(j) - static_cast<double>(h);
    const std::vector<double> a = vandermonde(pos, p1);
    std::vector<double> rhs(p1);
    for (std::size_t k = 0; k < p1; ++k) {
        double s = 0.0;
        for (std::size_t j = 0; j < w; ++j) s = std::fma(a[j * p1 + k], j == h ? 1.0 : 0.0, s);
        rhs[k] = s;
    }
    const std::vector<double> c = solve_linear(normal_matrix(a, w, p1), rhs);
    // o[m] weighs the sample at offset m - h.  An odd window's weights are
    // symmetric and are applied reversed (the convolution convention).  An even
    // window's are not: reversed, they would return the fitted value one sample
    // early, so the interior would lag the end fits by a sample; they are applied
    // in window order, which reproduces every polynomial of degree <= polyorder.
    std::vector<double> coef(w);
    for (std::size_t m = 0; m < w; ++m) {
        double o = 0.0;
        for (std::size_t k = 0; k < p1; ++k) o += a[m * p1 + k] * c[k];
        coef[w % 2 == 1 ? w - 1 - m : m] = o;
    }
    const edge_fit fit(w, polyorder);

    array2d<float> out(data.rows(), n);
    // Positions h .. n-h-1 see only samples of the row; the h positions at either
    // end, where the convolution would reach outside, come from the end fits.
    parallel_row_ranges(data.rows(), savgol_parallel_threshold, row_time(n, savgol_ns), 1,
                        [&](std::size_t begin, std::size_t end) {
        std::vector<double> x(n);
        for (std::size_t r = begin; r < end; ++r) savgol_row(data.row(r), out.mutable_row(r), n, coef, fit, x.data());
    });
    return out;
}

array2d<float> medfilt(const array2d<float>& data, std::size_t kernel_size) {
    if (kernel_size % 2 == 0) throw std::invalid_argument("kernel_size must be odd");
    check_rows_not_empty(data);
    const std::size_t n = data.cols(), k = kernel_size, half = k / 2;
    if (k == 1) return owning_copy(data);
    array2d<float> out(data.rows(), n);
    parallel_row_ranges(data.rows(), parallel_row_threshold, row_time(n, medfilt_ns), 1,
                        [&](std::size_t begin, std::size_t end) {
        std::vector<float> ext(n + 2 * half);
        std::vector<double> window;
        for (std::size_t r = begin; r < end; ++r) {
            const float* x = data.row(r);
            bool has_nan = false;
            for (std::size_t j = 0; j < ext.size(); ++j) {
                ext[j] = x[mirror_index(static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(half), n)];
            }
            for (std::size_t t = 0; t < n; ++t) has_nan |= std::isnan(x[t]);
            if (has_nan || !median_small(k, ext.data(), out.mutable_row(r), n))
                median_select(ext.data(), k, out.mutable_row(r), n, window);
        }
    });
    return out;
}

array2d<float> moving_average(const array2d<float>& data, std::size_t window) {
    const std::size_t n = data.cols();
    if (n < window) return owning_copy(data);
    array2d<float> out(data.rows(), n);
    if (window == 0) return out;
    const std::size_t left = (window - 1) / 2;
    const std::vector<double> coef(window, 1.0 / static_cast<double>(window));
    parallel_row_ranges(data.rows(), parallel_row_threshold, row_time(n, moving_average_ns), 1,
                        [&](std::size_t begin, std::size_t end) {
        // Zeros around the row stand for the samples outside it: adding w * 0 leaves a sum unchanged.
        std::vector<double> x(n + window - 1, 0.0);
        for (std::size_t r = begin; r < end; ++r) {
            const float* src = data.row(r);
            for (std::size_t t = 0; t < n; ++t) x[left + t] = static_cast<double>(src[t]);
            convolve_row(x.data(), coef.data(), coef.size(), out.mutable_row(r), n);
        }
    });
    return out;
}

array2d<float> detrend(const array2d<float>& data) {
    const std::size_t n = data.cols();
    double tsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) tsum += static_cast<double>(i);
    const double tbar = tsum / static_cast<double>(n);
    std::vector<double> tc(n);
    double stt = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        tc[i] = static_cast<double>(i) - tbar;
        stt = std::fma(tc[i], tc[i], stt);
    }
    if (stt == 0.0) return owning_copy(data);
    const double inv_stt = 1.0 / stt;
    array2d<float> out(data.rows(), n);
    rows_in_lanes(data, out.mutable_data(), n, n, detrend_ns,
                  [&](const float* const* in, float* const* o, std::vector<double>&) {
        detrend_lanes(in, o, n, tc.data(), tbar, inv_stt);
    });
    return out;
}

array2d<float> envelope(const array2d<float>& data) {
    check_rows_not_empty(data);
    const std::size_t n = data.cols(), bins = n / 2 + 1;
    array2d<float> out(data.rows(), n);
    // Each thread transforms its rows a few at a time: one plan serves the group
    // and the library runs the group's transforms side by side in vector lanes.
    parallel_row_ranges(data.rows(), parallel_row_threshold, row_time(n, envelope_ns), envelope_group,
                        [&](std::size_t begin, std::size_t end) {
        const std::size_t group = std::min(envelope_group, end - begin);
        std::vector<double> x(group * n);
        std::vector<std::complex<double>> spectrum(group * bins), h(group * n), z(group * n);
        for (std::size_t r0 = begin; r0 < end; r0 += group) {
            const std::size_t g = std::min(group, end - r0);
            for (std::size_t i = 0; i < g; ++i) {
                const float* src = data.row(r0 + i);
                for (std::size_t t = 0; t < n; ++t) x[i * n + t] = static_cast<double>(src[t]);
            }
            rfft_real_rows(x.data(), g, n, spectrum.data());
            // The analytic signal's spectrum: DC and (for even n) Nyquist once, the
            // positive frequencies twice, the negative ones zero (h is zero-filled
            // once; every group writes the same bins).
            for (std::size_t i = 0; i < g; ++i) {
                const std::complex<double>* xs = spectrum.data() + i * bins;
                std::complex<double>* hs = h.data() + i * n;
                hs[0] = xs[0];
                for (std::size_t k = 1; k < (n + 1) / 2; ++k) hs[k] = 2.0 * xs[k];
                if (n % 2 == 0) hs[n / 2] = xs[n / 2];
            }
            ifft_complex_rows(h.data(), g, n, z.data());
            for (std::size_t i = 0; i < g; ++i) magnitude_row(z.data() + i * n, n, out.mutable_row(r0 + i));
        }
    });
    return out;
}

array2d<float> normalize(const array2d<float>& data, const std::string& mode) {
    if (mode != "max" && mode != "zscore" && mode != "minmax")
        throw std::invalid_argument("Unknown normalization mode: " + mode);
    const std::size_t n = data.cols();
    array2d<float> out(data.rows(), n);
    if (n == 0) return out;
    if (mode == "zscore") {
        rows_in_lanes(data, out.mutable_data(), n, n, zscore_ns,
                      [&](const float* const* in, float* const* o, std::vector<double>&) {
            zscore_lanes(in, o, n);
        });
    } else if (mode == "max") {
        parallel_rows(data.rows(), parallel_row_threshold, row_time(n, rescale_ns),
                      [&](std::size_t r) { normalize_max_row(data.row(r), out.mutable_row(r), n); });
    } else {
        parallel_rows(data.rows(), parallel_row_threshold, row_time(n, rescale_ns),
                      [&](std::size_t r) { normalize_minmax_row(data.row(r), out.mutable_row(r), n); });
    }
    return out;
}

array2d<float> gate(const array2d<float>& data, std::size_t start, std::size_t end) {
    const std::size_t n = data.cols();
    if (end == 0) end = n;
    if (n < std::max(start, end) || start >= end)
        throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" + std::to_string(end) +
                                    "] for signal length " + std::to_string(n) + ".");
    const std::size_t width = end - start;
    array2d<float> out(data.rows(), width, init::none);
    for (std::size_t r = 0; r < data.rows(); ++r)
        std::copy(data.row(r) + start, data.row(r) + end, out.mutable_row(r));
    return out;
}

}  // namespace vekbase
