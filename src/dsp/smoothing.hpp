#pragma once
/// Row-wise smoothing, shaping and normalisation of a float32 signal matrix.  Every
/// operation reads its input and returns a new matrix; arithmetic is in double per
/// row and each output value is rounded to float once.

#include <cstddef>
#include <string>

#include "common/array.hpp"

namespace vekbase {

/// Savitzky-Golay smoothing (derivative 0, unit spacing): the smoothing convolution
/// inside, and at each end a polynomial of degree `polyorder` fitted to the first
/// or last `window_length` samples.
array2d<float> savgol(const array2d<float>& data, std::size_t window_length, std::size_t polyorder);

/// Running median over an odd `kernel_size`, the row mirrored about its end
/// samples (x[2] x[1] | x[0] x[1] ...) as often as the kernel reaches out.
array2d<float> medfilt(const array2d<float>& data, std::size_t kernel_size);

/// Mean over `window` samples, zeros outside the row; a plain copy when the row
/// is shorter than the window.
array2d<float> moving_average(const array2d<float>& data, std::size_t window);

/// Every row minus its least-squares line.
array2d<float> detrend(const array2d<float>& data);

/// Magnitude of every row's analytic signal.
array2d<float> envelope(const array2d<float>& data);

/// Per-row scaling by `mode`: "max" (by the largest magnitude), "zscore"
/// (mean 0, population deviation 1) or "minmax" (onto [0, 1]).
array2d<float> normalize(const array2d<float>& data, const std::string& mode);

/// Samples [start, end) of every row; `end` 0 stands for the row length.
array2d<float> gate(const array2d<float>& data, std::size_t start, std::size_t end);

}  // namespace vekbase
