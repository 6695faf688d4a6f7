#pragma once
/// Recursive (IIR) filters: the third-order Butterworth low-pass and band-pass run
/// forward (or forward and backward) over every row, and the zero-phase Chebyshev type I decimator.  Designs
/// and filtering are in double precision.

#include <cstddef>
#include <cstdint>

#include "common/array.hpp"

namespace vekbase {

/// Every row filtered by the third-order Butterworth low-pass / band-pass.
array2d<float> butter_lowpass(const array2d<float>& data, double cutoff, double fs);
array2d<float> butter_bandpass(const array2d<float>& data, double cutoff_low, double cutoff_high, double fs);

/// The same filters run forward and then backward over every row (zero phase,
/// the magnitude response squared), as SciPy's sosfiltfilt runs their
/// second-order sections: odd extension at each end by its default padlen (12
/// samples for the low-pass, 21 for the band-pass), each pass started in the
/// steady state of its first sample.  Rows must be longer than the padding.
array2d<float> butter_lowpass_filtfilt(const array2d<float>& data, double cutoff, double fs);
array2d<float> butter_bandpass_filtfilt(const array2d<float>& data, double cutoff_low, double cutoff_high,
                                        double fs);

/// Every row's first q * (cols / q) samples decimated by q into cols / q int8
/// samples: zero-phase anti-aliasing low-pass (order-8 Chebyshev I, 0.05 dB,
/// cutoff 0.8 / q of Nyquist), every q-th sample kept, clamped to [-128, 127],
/// truncated toward zero, NaN to -128.  A copy when q < 2.
array2d<std::int8_t> decimate_rows(const array2d<std::int8_t>& x, std::size_t q);

/// decimate_rows into `out`: x.rows() rows of x.cols() / q samples, one after the other.
void decimate_rows_into(const array2d<std::int8_t>& x, std::size_t q, std::int8_t* out);

/// Throws std::invalid_argument "decimate: input too short" unless rows of `len`
/// samples are long enough to be decimated by q (any length for q < 2).
void check_decimation(std::size_t len, std::size_t q);

}  // namespace vekbase
