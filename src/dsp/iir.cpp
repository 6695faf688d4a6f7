// iir.cpp - Butterworth low-/band-pass designs run forward (or forward and
// backward) over rows side by side, and the zero-phase Chebyshev type I decimator.

#include "dsp/iir.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "dsp/rows.hpp"

namespace vekbase {

namespace {

using cplx = std::complex<double>;
using detail::check_rows_not_empty;
using detail::lanes;
using detail::rows_in_lanes;
using detail::v8d;

constexpr double pi = std::numbers::pi;

// --- design ---------------------------------------------------------------------

/// Numerator `b` and denominator `a` in descending powers of z, a[0] == 1.
struct transfer_function {
    std::vector<double> b, a;
};

/// One second-order section: b0, b1, b2, a0, a1, a2.
using sos_section = std::array<double, 6>;
/// The direct-form-II-transposed delay line of one section.
using sos_state = std::array<double, 2>;

/// Real coefficients (descending powers) of the monic polynomial with these roots;
/// the imaginary parts, which cancel for conjugate roots, are dropped.
std::vector<double> roots_to_poly(const std::vector<cplx>& roots) {
    std::vector<cplx> p{cplx(1.0, 0.0)};
    for (const cplx& r : roots) {
        p.emplace_back(0.0, 0.0);
        for (std::size_t i = p.size() - 1; i > 0; --i) p[i] -= r * p[i - 1];
    }
    std::vector<double> out(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) out[i] = p[i].real();
    return out;
}

/// A digital filter as its zeros, poles and overall gain.
struct digital_zpk {
    std::vector<cplx> zeros, poles;
    double gain = 1.0;
};

/// Maps analog poles (scaled by `k`) through the bilinear transform with 2*fs =
/// `fs2`; the zeros are `nplus` at +1 followed by three at -1, and the gain makes
/// the response 1 at the point `z0` of the unit circle.
digital_zpk bilinear_zpk(const std::vector<cplx>& poles, int nplus, double k, double fs2, cplx z0) {
    digital_zpk d;
    for (const cplx& p : poles) {
        const cplx s = k * p;
        d.poles.push_back((fs2 + s) / (fs2 - s));
    }
    d.zeros.assign(static_cast<std::size_t>(nplus), cplx(1.0, 0.0));
    d.zeros.insert(d.zeros.end(), 3, cplx(-1.0, 0.0));

    cplx num(1.0, 0.0), den(1.0, 0.0);
    for (const cplx& z : d.zeros) num *= z0 - z;
    for (const cplx& p : d.poles) den *= z0 - p;
    d.gain = std::abs(den / num);
    return d;
}

transfer_function zpk_to_tf(const digital_zpk& d) {
    transfer_function tf{roots_to_poly(d.zeros), roots_to_poly(d.poles)};
    for (double& b : tf.b) b *= d.gain;
    const double inv_a0 = 1.0 / tf.a[0];
    for (double& b : tf.b) b *= inv_a0;
    for (double& a : tf.a) a *= inv_a0;
    return tf;
}

constexpr int butterworth_order = 3;

/// The analog prototype's poles exp(i * theta_k), theta_k = pi/2 + (2k+1) * pi/(2N):
/// the left half of the unit circle, k = 0 .. N-1.
std::vector<cplx> butterworth_prototype() {
    constexpr double step = pi / (2 * butterworth_order);  // 0.5235987755982988
    std::vector<cplx> p;
    for (int k = 0; k < butterworth_order; ++k) {
        const double theta = (2 * k + 1) * step + pi / 2;
        p.emplace_back(std::cos(theta), std::sin(theta));
    }
    return p;
}

digital_zpk butter_lowpass_zpk(double cutoff, double fs) {
    if (!(cutoff > 0.0 && cutoff < fs * 0.5))
        throw std::invalid_argument("butter_lowpass: cutoff must be in (0, fs/2)");
    const double warped = std::tan(cutoff * pi / fs);
    const double wc = 2.0 * fs * warped;
    return bilinear_zpk(butterworth_prototype(), 0, wc, 2.0 * fs, cplx(1.0, 0.0));
}

digital_zpk butter_bandpass_zpk(double cutoff_low, double cutoff_high, double fs) {
    if (!(cutoff_low > 0.0 && cutoff_low < cutoff_high && cutoff_high < fs * 0.5))
        throw std::invalid_argument("butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2");
    const double w1 = 2.0 * fs * std::tan(pi * cutoff_low / fs);
    const double w2 = 2.0 * fs * std::tan(pi * cutoff_high / fs);
    const double bw = w2 - w1;
    const double w0sq = w1 * w2;
    std::vector<cplx> poles;
    for (const cplx& p : butterworth_prototype()) {
        const cplx bp = bw * p;
        const cplx s = std::sqrt(bp * bp - 4.0 * w0sq);
        poles.push_back((bp + s) / 2.0);
        poles.push_back((bp - s) / 2.0);
    }
    const double wc = 2.0 * std::atan2(std::sqrt(w0sq), 2.0 * fs);
    return bilinear_zpk(poles, 3, 1.0, 2.0 * fs, cplx(std::cos(wc), std::sin(wc)));
}

/// The same filter as second-order sections: conjugate poles paired, real ones
/// two by two (a lone one in a first-order section, b2 = a2 = 0), each section
/// given its share of the zeros in the order listed, the whole gain in the first.
/// Cascaded sections keep the poles of a narrow band-pass where they are, which
/// the expanded polynomial of the transfer function does not.
std::vector<sos_section> zpk_to_sos(const digital_zpk& d) {
    // Poles whose imaginary part is rounding noise are real.
    auto is_real = [](const cplx& p) { return std::abs(p.imag()) <= 1e-12 * std::max(1.0, std::abs(p)); };
    std::vector<cplx> upper, lower, real;
    for (const cplx& p : d.poles) (is_real(p) ? real : p.imag() > 0.0 ? upper : lower).push_back(p);
    if (upper.size() != lower.size()) throw std::logic_error("filter design: poles without their conjugates");
    std::vector<std::vector<cplx>> groups;
    for (const cplx& p : upper) {
        // Its conjugate: the nearest of the lower half's poles still free.
        std::size_t best = 0;
        for (std::size_t j = 1; j < lower.size(); ++j)
            if (std::abs(lower[j] - std::conj(p)) < std::abs(lower[best] - std::conj(p))) best = j;
        groups.push_back({p, lower[best]});
        lower.erase(lower.begin() + static_cast<std::ptrdiff_t>(best));
    }
    for (std::size_t i = 0; i + 1 < real.size(); i += 2) groups.push_back({real[i], real[i + 1]});
    if (real.size() % 2 != 0) groups.insert(groups.begin(), {real.back()});

    // Zeros handed out in order, as many to a section as it has poles.
    std::vector<sos_section> sections;
    std::size_t next_zero = 0;
    for (const std::vector<cplx>& poles : groups) {
        std::vector<cplx> zeros(d.zeros.begin() + static_cast<std::ptrdiff_t>(next_zero),
                                d.zeros.begin() + static_cast<std::ptrdiff_t>(next_zero + poles.size()));
        next_zero += poles.size();
        std::vector<double> b = roots_to_poly(zeros), a = roots_to_poly(poles);
        b.resize(3, 0.0);
        a.resize(3, 0.0);
        const double g = sections.empty() ? d.gain : 1.0;
        sections.push_back({g * b[0], g * b[1], g * b[2], a[0], a[1], a[2]});
    }
    return sections;
}

/// Chebyshev type I low-pass of even `order` with `rp` dB ripple and cutoff `wn`
/// (fraction of Nyquist) as second-order sections, one conjugate pole pair each,
/// unit gain at the bottom of the ripple band.  An odd order would need a
/// first-order section for its real pole, which the pairing does not make.
std::vector<sos_section> cheby1_sos(int order, double rp, double wn) {
    if (!(wn > 0.0 && wn < 1.0) || order <= 0) throw std::invalid_argument("cheby1_sos: invalid order or wn");
    if (order % 2 != 0) throw std::invalid_argument("cheby1_sos: order must be even");
    const auto n = static_cast<std::size_t>(order);
    const double eps = std::sqrt(std::pow(10.0, rp / 10.0) - 1.0);
    const double mu = std::asinh(1.0 / eps) / order;
    const double sh = std::sinh(mu), ch = std::cosh(mu);
    const double step = pi / (2.0 * order);
    // Prewarped for a sampling rate of 2 (Nyquist 1), so 2 * fs is 4.
    constexpr double fs2 = 4.0;
    const double warp = fs2 * std::tan(wn * pi / 2.0);

    std::vector<cplx> poles(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double theta = static_cast<double>(2 * k + 1) * step;
        const cplx analog(-sh * std::sin(theta), ch * std::cos(theta));
        const cplx s = analog * warp;
        poles[k] = (fs2 + s) / (fs2 - s);
    }
    cplx num(1.0, 0.0), den(1.0, 0.0);
    for (const cplx& p : poles) num *= 1.0 - p;
    for (std::size_t k = 0; k < n; ++k) den *= cplx(2.0, 0.0);  // 1 - (-1) for each zero at -1
    const double gain = std::abs(num / den) * std::pow(10.0, -rp / 20.0);

    std::vector<std::size_t> idx(n);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t i, std::size_t j) {
        return std::abs(poles[i].imag()) < std::abs(poles[j].imag());
    });
    const std::vector<double> num_poly = roots_to_poly({cplx(-1.0, 0.0), cplx(-1.0, 0.0)});
    std::vector<sos_section> sections;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        const std::vector<double> a = roots_to_poly({poles[idx[i]], poles[idx[i + 1]]});
        const double gs = sections.empty() ? gain : 1.0;
        sections.push_back({gs * num_poly[0], gs * num_poly[1], gs * num_poly[2], a[0], a[1], a[2]});
    }
    return sections;
}

/// A section's coefficients as products with 1 / a0.
struct normalized_section {
    double b0, b1, b2, a1, a2;
};

normalized_section normalize_section(const sos_section& s) {
    const double inv = 1.0 / s[3];
    return {s[0] * inv, s[1] * inv, s[2] * inv, s[4] * inv, s[5] * inv};
}

/// The cascade's state after a unit step has settled.
std::vector<sos_state> sos_initial_state(const std::vector<sos_section>& sections) {
    std::vector<sos_state> zi;
    double scale = 1.0;
    for (const sos_section& s : sections) {
        const normalized_section c = normalize_section(s);
        const double zi0 = (c.b1 - c.a1 * c.b0 + c.b2 - c.a2 * c.b0) / (1.0 + c.a1 + c.a2);
        const double zi1 = (c.b2 - c.a2 * c.b0) - c.a2 * zi0;
        zi.push_back({scale * zi0, scale * zi1});
        scale = scale * (c.b0 + c.b1 + c.b2) / (1.0 + c.a1 + c.a2);
    }
    return zi;
}

// --- forward filtering ---------------------------------------------------------------

template <std::size_t K>
struct df2t_coefficients {
    double b[K + 1];
    double a[K + 1];
};

template <std::size_t K>
df2t_coefficients<K> fixed_order(const transfer_function& tf) {
    df2t_coefficients<K> c{};
    if (tf.b.size() != K + 1 || tf.a.size() != K + 1) throw std::logic_error("filter design of unexpected order");
    std::copy(tf.b.begin(), tf.b.end(), c.b);
    std::copy(tf.a.begin(), tf.a.end(), c.a);
    return c;
}

/// Causal direct-form-II-transposed filtering from rest (a[0] taken as 1) of
/// `lanes` rows side by side, each lane the scalar recursion of its row.
template <std::size_t K>
[[gnu::always_inline]] inline void iir_filter_forward(const df2t_coefficients<K>& c, const float* const* in,
                                                      float* const* out, std::size_t n) {
    v8d z[K] = {};
    auto step = [&](const v8d& x, v8d& y) {
        detail::fma_lanes(c.b[0], x, z[0], y);
        for (std::size_t j = 1; j < K; ++j) z[j - 1] = c.b[j] * x + z[j] - c.a[j] * y;
        z[K - 1] = c.b[K] * x - c.a[K] * y;
    };
    std::size_t t = 0;
    for (; t + 8 <= n; t += 8) {
        v8d xs[8], ys[8];
        detail::load_columns(in, t, xs);
        for (std::size_t j = 0; j < 8; ++j) step(xs[j], ys[j]);
        detail::store_columns(ys, out, t);
    }
    for (; t < n; ++t) {
        v8d x, y;
        for (std::size_t l = 0; l < lanes; ++l) x[l] = static_cast<double>(in[l][t]);
        step(x, y);
        for (std::size_t l = 0; l < lanes; ++l) out[l][t] = static_cast<float>(y[l]);
    }
}

VEKBASE_VECTOR_CLONES void order3_lanes(const df2t_coefficients<3>& c, const float* const* in, float* const* out,
                                        std::size_t n) {
    iir_filter_forward<3>(c, in, out, n);
}

VEKBASE_VECTOR_CLONES void order6_lanes(const df2t_coefficients<6>& c, const float* const* in, float* const* out,
                                        std::size_t n) {
    iir_filter_forward<6>(c, in, out, n);
}

// One-core cost of a filter per sample and order (ns), which sizes its loop's team.
constexpr double filter_ns_per_order = 1.0;

/// Every row of `data` through the transfer function of order K.
template <std::size_t K, class Lanes>
array2d<float> filter_rows(const array2d<float>& data, const transfer_function& tf, Lanes&& lanes_kernel) {
    const df2t_coefficients<K> c = fixed_order<K>(tf);
    array2d<float> out(data.rows(), data.cols());
    const std::size_t n = data.cols();
    rows_in_lanes(data, out.mutable_data(), n, n, filter_ns_per_order * static_cast<double>(K),
                  [&](const float* const* in, float* const* o, std::vector<double>&) {
        lanes_kernel(c, in, o, n);
    });
    return out;
}

// --- zero-phase filtering ---------------------------------------------------------

/// A cascade of S sections ready to run over rows side by side: coefficients
/// divided by a0, each section's steady state for a unit input, and the samples
/// of odd extension at each end.
template <std::size_t S>
struct sos_cascade {
    normalized_section c[S];
    double zi[S][2];
    std::size_t padlen;
};

template <std::size_t S>
sos_cascade<S> make_cascade(const std::vector<sos_section>& sections, std::size_t padlen) {
    if (sections.size() != S) throw std::logic_error("filter design of unexpected order");
    sos_cascade<S> d{};
    d.padlen = padlen;
    const std::vector<sos_state> zi = sos_initial_state(sections);
    for (std::size_t s = 0; s < S; ++s) {
        d.c[s] = normalize_section(sections[s]);
        d.zi[s][0] = zi[s][0];
        d.zi[s][1] = zi[s][1];
    }
    return d;
}

/// One sample through every section in turn (direct form II transposed), in every lane.
template <std::size_t S>
[[gnu::always_inline]] inline void sos_filter_step(const sos_cascade<S>& d, v8d (&z0)[S], v8d (&z1)[S], v8d& v) {
    for (std::size_t s = 0; s < S; ++s) {
        const normalized_section& c = d.c[s];
        const v8d y = c.b0 * v + z0[s];
        z0[s] = c.b1 * v + z1[s] - c.a1 * y;
        z1[s] = c.b2 * v - c.a2 * y;
        v = y;
    }
}

/// Filters `lanes` rows of `n` samples (n longer than padlen) forward and then
/// backward, each pass starting in the steady state of its first sample, over
/// the rows extended by odd reflection about their end samples.  `ext` holds
/// (n + 2 padlen) * lanes doubles, time-major, and ends up holding the result,
/// the rows' own samples at padlen .. padlen + n - 1.  Filtering each section
/// over the whole signal in turn or all sections sample by sample performs the
/// same operations on the same values; the latter keeps S independent
/// recursions in flight.
template <std::size_t S, class T>
[[gnu::always_inline]] inline void zero_phase_lanes(const sos_cascade<S>& d, const T* const* in, std::size_t n,
                                                    double* ext) {
    const std::size_t pad = d.padlen, total = n + 2 * pad;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8d cols[8];
        detail::load_columns(in, i, cols);
        std::memcpy(ext + (pad + i) * lanes, cols, sizeof cols);
    }
    for (; i < n; ++i)
        for (std::size_t l = 0; l < lanes; ++l) ext[(pad + i) * lanes + l] = static_cast<double>(in[l][i]);
    const double* first = ext + pad * lanes;
    const double* last = ext + (pad + n - 1) * lanes;
    for (std::size_t j = 0; j < pad; ++j) {
        const double* left = first + (pad - j) * lanes;
        const double* right = last - (j + 1) * lanes;
        for (std::size_t l = 0; l < lanes; ++l) {
            ext[j * lanes + l] = 2.0 * first[l] - left[l];
            ext[(pad + n + j) * lanes + l] = 2.0 * last[l] - right[l];
        }
    }

    v8d z0[S], z1[S], v;
    auto start = [&](const double* e) {
        v8d x;
        std::memcpy(&x, e, sizeof x);
        for (std::size_t s = 0; s < S; ++s) {
            z0[s] = d.zi[s][0] * x;
            z1[s] = d.zi[s][1] * x;
        }
    };
    start(ext);
    for (std::size_t t = 0; t < total; ++t) {
        double* e = ext + t * lanes;
        std::memcpy(&v, e, sizeof v);
        sos_filter_step(d, z0, z1, v);
        std::memcpy(e, &v, sizeof v);
    }
    start(ext + (total - 1) * lanes);
    for (std::size_t t = total; t-- > 0;) {
        double* e = ext + t * lanes;
        std::memcpy(&v, e, sizeof v);
        sos_filter_step(d, z0, z1, v);
        std::memcpy(e, &v, sizeof v);
    }
}

// SciPy's decimate by default: an order-8 Chebyshev type I with 0.05 dB ripple
// whose cutoff sits at 0.8 of the decimated signal's Nyquist frequency.
constexpr int decimator_order = 8;
constexpr double decimator_ripple_db = 0.05;
constexpr double decimator_cutoff = 0.8;
static_assert(decimator_order % 2 == 0, "the decimator is built of second-order sections only");
constexpr std::size_t decimator_sections = decimator_order / 2;
// One-core cost of the decimator per input sample (ns), which sizes its loop's team.
constexpr double decimate_ns_per_sample = 10.0;
using decimator = sos_cascade<decimator_sections>;

/// Samples of odd extension at each end of a zero-phase pass: three times the
/// number of coefficients of the cascade's transfer function (2 * sections + 1).
std::size_t zero_phase_padlen(std::size_t sections) { return 3 * (2 * sections + 1); }

/// SciPy's sosfiltfilt's default for any cascade: the same, less one coefficient
/// when first-order sections leave trailing zeros in both the numerators and the
/// denominators (as many as the fewer of the two).
std::size_t sosfiltfilt_padlen(const std::vector<sos_section>& sections) {
    std::size_t b_zero = 0, a_zero = 0;
    for (const sos_section& s : sections) {
        b_zero += s[2] == 0.0;
        a_zero += s[5] == 0.0;
    }
    return 3 * (2 * sections.size() + 1 - std::min(b_zero, a_zero));
}

std::int8_t to_int8(double v) {
    if (std::isnan(v)) return -128;
    return static_cast<std::int8_t>(std::clamp(v, -128.0, 127.0));
}

/// Decimates `lanes` rows of `n` samples (n = q * m, longer than padlen) side by
/// side: the zero-phase pass, then every q-th of the rows' own samples.
VEKBASE_VECTOR_CLONES void decimate_lanes(const decimator& d, const std::int8_t* const* in, std::int8_t* const* out,
                                          std::size_t n, std::size_t q, double* ext) {
    zero_phase_lanes(d, in, n, ext);
    const std::size_t m = n / q;
    for (std::size_t k = 0; k < m; ++k) {
        const double* e = ext + (d.padlen + k * q) * lanes;
        for (std::size_t l = 0; l < lanes; ++l) out[l][k] = to_int8(e[l]);
    }
}

/// The rows' own samples of a zero-phase pass, as float32.
template <std::size_t S>
[[gnu::always_inline]] inline void filtfilt_lanes(const sos_cascade<S>& d, const float* const* in, float* const* out,
                                                  std::size_t n, double* ext) {
    zero_phase_lanes(d, in, n, ext);
    const double* own = ext + d.padlen * lanes;
    std::size_t t = 0;
    for (; t + 8 <= n; t += 8) {
        v8d cols[8];
        std::memcpy(cols, own + t * lanes, sizeof cols);
        detail::store_columns(cols, out, t);
    }
    for (; t < n; ++t)
        for (std::size_t l = 0; l < lanes; ++l) out[l][t] = static_cast<float>(own[t * lanes + l]);
}

VEKBASE_VECTOR_CLONES void filtfilt2_lanes(const sos_cascade<2>& d, const float* const* in, float* const* out,
                                           std::size_t n, double* ext) {
    filtfilt_lanes(d, in, out, n, ext);
}

VEKBASE_VECTOR_CLONES void filtfilt3_lanes(const sos_cascade<3>& d, const float* const* in, float* const* out,
                                           std::size_t n, double* ext) {
    filtfilt_lanes(d, in, out, n, ext);
}

/// Every row of `data` forward and backward through `sections` (S of them), with
/// SciPy's sosfiltfilt's default padding; rows not longer than it are refused
/// with a message that starts with `name`, before any row is filtered.
template <std::size_t S, class Lanes>
array2d<float> filtfilt_rows(const array2d<float>& data, const std::vector<sos_section>& sections, const char* name,
                             Lanes&& lanes_kernel) {
    const sos_cascade<S> d = make_cascade<S>(sections, sosfiltfilt_padlen(sections));
    const std::size_t n = data.cols();
    if (n <= d.padlen)
        throw std::invalid_argument(std::string(name) + ": signals of " + std::to_string(n) +
                                    " samples are too short to filter forward and backward; they need more than " +
                                    std::to_string(d.padlen) + " (the odd extension at each end)");
    array2d<float> out(data.rows(), n);
    const std::size_t total = n + 2 * d.padlen;
    // Forward and backward through S sections of order 2, over the padded row.
    const double ns_per_sample = filter_ns_per_order * static_cast<double>(4 * S * total) / static_cast<double>(n);
    rows_in_lanes(data, out.mutable_data(), n, n, ns_per_sample,
                  [&](const float* const* in, float* const* o, std::vector<double>& ext) {
        ext.resize(total * lanes);
        lanes_kernel(d, in, o, n, ext.data());
    });
    return out;
}

}  // namespace

array2d<float> butter_lowpass(const array2d<float>& data, double cutoff, double fs) {
    check_rows_not_empty(data);
    return filter_rows<butterworth_order>(data, zpk_to_tf(butter_lowpass_zpk(cutoff, fs)), order3_lanes);
}

array2d<float> butter_bandpass(const array2d<float>& data, double cutoff_low, double cutoff_high, double fs) {
    check_rows_not_empty(data);
    return filter_rows<2 * butterworth_order>(data, zpk_to_tf(butter_bandpass_zpk(cutoff_low, cutoff_high, fs)),
                                              order6_lanes);
}

array2d<float> butter_lowpass_filtfilt(const array2d<float>& data, double cutoff, double fs) {
    check_rows_not_empty(data);
    return filtfilt_rows<2>(data, zpk_to_sos(butter_lowpass_zpk(cutoff, fs)), "lp_filtfilt", filtfilt2_lanes);
}

array2d<float> butter_bandpass_filtfilt(const array2d<float>& data, double cutoff_low, double cutoff_high,
                                        double fs) {
    check_rows_not_empty(data);
    return filtfilt_rows<3>(data, zpk_to_sos(butter_bandpass_zpk(cutoff_low, cutoff_high, fs)), "bp_filtfilt",
                            filtfilt3_lanes);
}

void check_decimation(std::size_t len, std::size_t q) {
    if (q >= 2 && q * (len / q) <= zero_phase_padlen(decimator_sections))
        throw std::invalid_argument("decimate: input too short");
}

array2d<std::int8_t> decimate_rows(const array2d<std::int8_t>& x, std::size_t q) {
    if (q < 2) return detail::owning_copy(x);
    array2d<std::int8_t> out(x.rows(), x.cols() / q);
    decimate_rows_into(x, q, out.mutable_data());
    return out;
}

void decimate_rows_into(const array2d<std::int8_t>& x, std::size_t q, std::int8_t* out) {
    // Depends only on the scan length and the factor, so it is raised here, before any worker starts.
    check_decimation(x.cols(), q);
    if (q < 2) {
        if (x.size()) std::memcpy(out, x.data(), x.size());
        return;
    }
    const std::size_t m = x.cols() / q, n = q * m;
    const std::vector<sos_section> sections =
        cheby1_sos(decimator_order, decimator_ripple_db, decimator_cutoff / static_cast<double>(q));
    const decimator d = make_cascade<decimator_sections>(sections, zero_phase_padlen(sections.size()));

    const std::size_t total = n + 2 * d.padlen;
    rows_in_lanes(x, out, n, m, decimate_ns_per_sample,
                  [&](const std::int8_t* const* in, std::int8_t* const* o, std::vector<double>& ext) {
        ext.resize(total * lanes);
        decimate_lanes(d, in, o, n, q, ext.data());
    });
}

}  // namespace vekbase
