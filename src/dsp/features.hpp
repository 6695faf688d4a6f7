#pragma once
/// Per-signal statistics and spectral features (one double per row), a linear time
/// axis and the magnitude spectrum of one signal.  Accumulations are in double.

#include <cstddef>
#include <utility>
#include <vector>

#include "common/array.hpp"
#include "common/buffer.hpp"

namespace vekbase {

/// Pearson kurtosis (biased, not excess) per row; NaN for constant or empty rows.
buffer<double> kurt(const array2d<float>& data);

/// `num` points evenly spaced from `tzero` to `tzero + delta_t`, both included.
buffer<double> time_index(double tzero, double delta_t, std::size_t num);

/// Magnitude of the one-sided unscaled spectrum of `scan` and the bin frequencies
/// for sample spacing `d`.
std::pair<buffer<double>, buffer<double>> fft_spec(const std::vector<float>& scan, double d);

/// Shannon entropy (logarithm `base`) of each PSD row divided by its sum; 0 for silent rows.
buffer<double> spectral_entropy(const array2d<float>& psd, double base);

/// Geometric over arithmetic mean of each PSD row (1e-10 added before the
/// logarithm); 0 for silent rows.
buffer<double> spectral_flatness(const array2d<float>& psd);

/// Power-weighted mean frequency per row; 0 for silent rows.
buffer<double> spectral_centroid(const std::vector<float>& freqs, const array2d<float>& psd);

/// Energy at or above `critical_freq` over the energy below it, per row; 0 when
/// there is none below.
buffer<double> spectral_energy_ratio(const std::vector<float>& freqs, const array2d<float>& psd,
                                     double critical_freq);

}  // namespace vekbase
