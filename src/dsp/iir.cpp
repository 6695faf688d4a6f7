// iir.cpp - Butterworth low-/band-pass designs run forward over rows side by
// side, and the zero-phase Chebyshev type I decimator.

#include "dsp/iir.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <numeric>
#include <stdexcept>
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

/// Maps analog poles (scaled by `k`) through the bilinear transform with 2*fs =
/// `fs2`; the zeros are `nplus` at +1 followed by three at -1, and the gain makes
/// the response 1 at the point `z0` of the unit circle.
transfer_function bilinear_zpk_to_tf(const std::vector<cplx>& poles, int nplus, double k, double fs2, cplx z0) {
    std::vector<cplx> zd;
    for (const cplx& p : poles) {
        const cplx s = k * p;
        zd.push_back((fs2 + s) / (fs2 - s));
    }
    std::vector<cplx> zeros(static_cast<std::size_t>(nplus), cplx(1.0, 0.0));
    zeros.insert(zeros.end(), 3, cplx(-1.0, 0.0));

    cplx num(1.0, 0.0), den(1.0, 0.0);
    for (const cplx& z : zeros) num *= z0 - z;
    for (const cplx& p : zd) den *= z0 - p;
    const double g = std::abs(den / num);

    transfer_function tf{roots_to_poly(zeros), roots_to_poly(zd)};
    for (double& b : tf.b) b *= g;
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

transfer_function butter_lowpass_design(double cutoff, double fs) {
    if (!(cutoff > 0.0 && cutoff < fs * 0.5))
        throw std::invalid_argument("butter_lowpass: cutoff must be in (0, fs/2)");
    const double warped = std::tan(cutoff * pi / fs);
    const double wc = 2.0 * fs * warped;
    return bilinear_zpk_to_tf(butterworth_prototype(), 0, wc, 2.0 * fs, cplx(1.0, 0.0));
}

transfer_function butter_bandpass_design(double cutoff_low, double cutoff_high, double fs) {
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
    return bilinear_zpk_to_tf(poles, 3, 1.0, 2.0 * fs, cplx(std::cos(wc), std::sin(wc)));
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

// --- zero-phase decimator -------------------------------------------------------

// SciPy's decimate by default: an order-8 Chebyshev type I with 0.05 dB ripple
// whose cutoff sits at 0.8 of the decimated signal's Nyquist frequency.
constexpr int decimator_order = 8;
constexpr double decimator_ripple_db = 0.05;
constexpr double decimator_cutoff = 0.8;
static_assert(decimator_order % 2 == 0, "the decimator is built of second-order sections only");
constexpr std::size_t decimator_sections = decimator_order / 2;
// One-core cost of the decimator per input sample (ns), which sizes its loop's team.
constexpr double decimate_ns_per_sample = 10.0;

/// Samples of odd extension at each end of a zero-phase pass: three times the
/// number of coefficients of the cascade's transfer function (2 * sections + 1).
std::size_t zero_phase_padlen(std::size_t sections) { return 3 * (2 * sections + 1); }

struct decimator {
    normalized_section c[decimator_sections];
    double zi[decimator_sections][2];
    std::size_t padlen;
};

/// One sample through every section in turn (direct form II transposed), in every lane.
[[gnu::always_inline]] inline void sos_filter_step(const decimator& d, v8d (&z0)[decimator_sections],
                                                   v8d (&z1)[decimator_sections], v8d& v) {
    for (std::size_t s = 0; s < decimator_sections; ++s) {
        const normalized_section& c = d.c[s];
        const v8d y = c.b0 * v + z0[s];
        z0[s] = c.b1 * v + z1[s] - c.a1 * y;
        z1[s] = c.b2 * v - c.a2 * y;
        v = y;
    }
}

std::int8_t to_int8(double v) {
    if (std::isnan(v)) return -128;
    return static_cast<std::int8_t>(std::clamp(v, -128.0, 127.0));
}

/// Decimates `lanes` rows of `n` samples (n = q * m, longer than padlen) side by
/// side.  Filtering each section over the whole signal in turn or all sections
/// sample by sample performs the same operations on the same values; the latter
/// keeps four independent recursions in flight.  `ext` holds (n + 2 padlen) * lanes
/// doubles, time-major.
VEKBASE_VECTOR_CLONES void decimate_lanes(const decimator& d, const std::int8_t* const* in, std::int8_t* const* out,
                                          std::size_t n, std::size_t q, double* ext) {
    const std::size_t pad = d.padlen, total = n + 2 * pad, m = n / q;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8d cols[8];
        detail::load_columns(in, i, cols);
        std::memcpy(ext + (pad + i) * lanes, cols, sizeof cols);
    }
    for (; i < n; ++i)
        for (std::size_t l = 0; l < lanes; ++l) ext[(pad + i) * lanes + l] = static_cast<double>(in[l][i]);
    // Odd extension: each end reflected about its end sample.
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

    // Each pass starts in the steady state of its first sample.
    v8d z0[decimator_sections], z1[decimator_sections], v;
    auto start = [&](const double* e) {
        v8d x;
        std::memcpy(&x, e, sizeof x);
        for (std::size_t s = 0; s < decimator_sections; ++s) {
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
    // The backward pass must run through every sample; only the kept ones are stored.
    std::size_t kept = m;
    for (std::size_t t = total; t-- > 0;) {
        std::memcpy(&v, ext + t * lanes, sizeof v);
        sos_filter_step(d, z0, z1, v);
        if (kept > 0 && t == pad + (kept - 1) * q) {
            --kept;
            for (std::size_t l = 0; l < lanes; ++l) out[l][kept] = to_int8(v[l]);
        }
    }
}

}  // namespace

array2d<float> butter_lowpass(const array2d<float>& data, double cutoff, double fs) {
    check_rows_not_empty(data);
    return filter_rows<butterworth_order>(data, butter_lowpass_design(cutoff, fs), order3_lanes);
}

array2d<float> butter_bandpass(const array2d<float>& data, double cutoff_low, double cutoff_high, double fs) {
    check_rows_not_empty(data);
    return filter_rows<2 * butterworth_order>(data, butter_bandpass_design(cutoff_low, cutoff_high, fs),
                                              order6_lanes);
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
    decimator d{};
    d.padlen = zero_phase_padlen(sections.size());
    const std::vector<sos_state> zi = sos_initial_state(sections);
    for (std::size_t s = 0; s < decimator_sections; ++s) {
        d.c[s] = normalize_section(sections[s]);
        d.zi[s][0] = zi[s][0];
        d.zi[s][1] = zi[s][1];
    }

    const std::size_t total = n + 2 * d.padlen;
    rows_in_lanes(x, out, n, m, decimate_ns_per_sample,
                  [&](const std::int8_t* const* in, std::int8_t* const* o, std::vector<double>& ext) {
        ext.resize(total * lanes);
        decimate_lanes(d, in, o, n, q, ext.data());
    });
}

}  // namespace vekbase
