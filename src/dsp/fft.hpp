#pragma once
/// Discrete Fourier transforms (pocketfft, header-only), the periodic Hann window
/// and the one-sided frequency axis.  Every transform runs on the calling thread
/// with a plan built for the call, so the functions are safe to call from several
/// threads on different data.

#include <complex>
#include <cstddef>
#include <vector>

#include "common/buffer.hpp"

namespace vekbase {

/// The periodic (DFT-even) Hann window of `n` points: w[i] = (1 - cos(2*pi*i/n)) / 2.
std::vector<double> hann_periodic(std::size_t n);

/// Frequencies of the `n / 2 + 1` one-sided bins of an `n`-point transform with
/// sample spacing `d` (NumPy's rfftfreq), rounded to float.
buffer<float> rfft_frequencies(std::size_t n, double d);

/// Forward real transforms (single precision, unscaled) of `rows * frames`
/// segments of `n` samples stored back to back at `input`.  `output` is resized to
/// exactly `rows * frames * (n / 2 + 1)` bins, segment after segment, so one
/// buffer can be reused from call to call.
void rfft_batch(const float* input, std::size_t rows, std::size_t frames, std::size_t n,
                std::vector<std::complex<float>>& output);

/// The same transforms into `output`, which holds room for their bins.
void rfft_batch(const float* input, std::size_t rows, std::size_t frames, std::size_t n,
                std::complex<float>* output);

/// The `n / 2 + 1` one-sided bins of the unscaled forward transform of `n`
/// doubles; one bin 0 + 0i when `n` is 0.
std::vector<std::complex<double>> rfft_real(const double* x, std::size_t n);

/// rfft_real of `rows` signals of `n` doubles stored back to back, into `out`
/// (rows * (n / 2 + 1) bins).  The library transforms several signals side by
/// side in vector lanes with the operations of a single transform, so every
/// row's bins are those rfft_real gives it.
void rfft_real_rows(const double* x, std::size_t rows, std::size_t n, std::complex<double>* out);

/// Backward complex transforms scaled by 1 / n (the inverse of a full forward
/// transform) of `rows` sequences of `n` bins stored back to back, into `out`;
/// like rfft_real_rows, every row's values are those of its own transform.
void ifft_complex_rows(const std::complex<double>* spectra, std::size_t rows, std::size_t n,
                       std::complex<double>* out);

}  // namespace vekbase
