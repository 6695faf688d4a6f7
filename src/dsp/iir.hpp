#pragma once
/// Recursive (IIR) filters: the third-order Butterworth low-pass and band-pass run
/// forward over every row, and the zero-phase Chebyshev type I decimator.  Designs
/// and filtering are in double precision.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/array.hpp"

namespace vekbase {

/// Numerator `b` and denominator `a` in descending powers of z, a[0] == 1.
struct transfer_function {
    std::vector<double> b, a;
};

/// One second-order section: b0, b1, b2, a0, a1, a2.
using sos_section = std::array<double, 6>;
/// The direct-form-II-transposed delay line of one section.
using sos_state = std::array<double, 2>;

/// Real coefficients (descending powers) of the monic polynomial with these roots.
std::vector<double> roots_to_poly(const std::vector<std::complex<double>>& roots);

/// Maps analog poles (scaled by `k`) through the bilinear transform with 2*fs =
/// `fs2`; the zeros are `nplus` at +1 followed by three at -1, and the gain makes
/// the response 1 at the point `z0` of the unit circle.
transfer_function bilinear_zpk_to_tf(const std::vector<std::complex<double>>& poles, int nplus, double k, double fs2,
                                     std::complex<double> z0);

/// Third-order Butterworth designs; they throw the filters' argument errors.
transfer_function butter_lowpass_design(double cutoff, double fs);
transfer_function butter_bandpass_design(double cutoff_low, double cutoff_high, double fs);

/// Causal direct-form-II-transposed filtering from rest (a[0] taken as 1).
std::vector<double> iir_filter_forward(const std::vector<double>& b, const std::vector<double>& a,
                                       const std::vector<double>& x);

/// Every row filtered by the third-order Butterworth low-pass / band-pass.
array2d<float> butter_lowpass(const array2d<float>& data, double cutoff, double fs);
array2d<float> butter_bandpass(const array2d<float>& data, double cutoff_low, double cutoff_high, double fs);

/// Chebyshev type I low-pass of `order` with `rp` dB ripple and cutoff `wn`
/// (fraction of Nyquist) as second-order sections, unit gain at the bottom of the
/// ripple band for even orders.
std::vector<sos_section> cheby1_sos(int order, double rp, double wn);

/// Runs `x` through the sections in order from `state`, which ends as the final state.
std::vector<double> sos_filter(const std::vector<sos_section>& sections, const std::vector<double>& x,
                               std::vector<sos_state>& state);

/// The cascade's state after a unit step has settled.
std::vector<sos_state> sos_initial_state(const std::vector<sos_section>& sections);

/// Forward-backward filtering over an odd extension of 3 * (2 * sections + 1)
/// samples per end, each pass starting in steady state.  `x` must be longer than that.
std::vector<double> sos_filter_zero_phase(const std::vector<sos_section>& sections, const std::vector<double>& x);

/// Zero-phase anti-aliasing low-pass (order-8 Chebyshev I, 0.05 dB, cutoff 0.8 / q)
/// and every q-th sample: ceil(n / q) samples; `x` itself when q < 2.
std::vector<double> decimate(const std::vector<double>& x, std::size_t q);

/// Every row's first q * (cols / q) samples decimated by q into cols / q int8
/// samples (clamped to [-128, 127], truncated toward zero, NaN to -128); a copy
/// when q < 2.
array2d<std::int8_t> decimate_rows(const array2d<std::int8_t>& x, std::size_t q);

}  // namespace vekbase
