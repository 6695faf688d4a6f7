#include "dsp/fft.hpp"

#include <cmath>
#include <cstddef>

#include <pocketfft_hdronly.h>

namespace vekbase {

namespace {

using pocketfft::shape_t;
using pocketfft::stride_t;

ptrdiff_t bytes(std::size_t count, std::size_t element_size) {
    return static_cast<ptrdiff_t>(count * element_size);
}

}  // namespace

std::vector<double> hann_periodic(std::size_t n) {
    std::vector<double> w(n, 0.0);
    if (n == 0) return w;
    const double step = 6.283185307179586 / static_cast<double>(n);
    for (std::size_t i = 1; i < n; ++i) w[i] = (1.0 - std::cos(step * static_cast<double>(i))) * 0.5;
    return w;
}

buffer<float> rfft_frequencies(std::size_t n, double d) {
    const double step = 1.0 / (static_cast<double>(n) * d);
    buffer<float> f(n / 2 + 1, init::none);
    for (std::size_t i = 0; i <= n / 2; ++i) f[i] = static_cast<float>(static_cast<double>(i) * step);
    return f;
}

void rfft_batch(const float* input, std::size_t rows, std::size_t frames, std::size_t n,
                std::vector<std::complex<float>>& output) {
    const std::size_t bins = n / 2 + 1;
    output.resize(rows * frames * bins);
    if (rows == 0 || frames == 0 || n == 0) return;
    pocketfft::r2c<float>(shape_t{rows, frames, n},
                          stride_t{bytes(frames * n, sizeof(float)), bytes(n, sizeof(float)), bytes(1, sizeof(float))},
                          stride_t{bytes(frames * bins, sizeof(std::complex<float>)),
                                   bytes(bins, sizeof(std::complex<float>)), bytes(1, sizeof(std::complex<float>))},
                          std::size_t{2}, pocketfft::FORWARD, input, output.data(), 1.0f, 1);
}

std::vector<std::complex<double>> rfft_real(const double* x, std::size_t n) {
    std::vector<std::complex<double>> out(n / 2 + 1);
    if (n == 0) return out;
    pocketfft::r2c<double>(shape_t{n}, stride_t{bytes(1, sizeof(double))},
                           stride_t{bytes(1, sizeof(std::complex<double>))}, std::size_t{0}, pocketfft::FORWARD, x,
                           out.data(), 1.0, 1);
    return out;
}

std::vector<std::complex<double>> ifft_complex(const std::vector<std::complex<double>>& spectrum) {
    const std::size_t n = spectrum.size();
    std::vector<std::complex<double>> out(n);
    if (n == 0) return out;
    const stride_t stride{bytes(1, sizeof(std::complex<double>))};
    pocketfft::c2c<double>(shape_t{n}, stride, stride, shape_t{0}, pocketfft::BACKWARD, spectrum.data(), out.data(),
                           1.0 / static_cast<double>(n), 1);
    return out;
}

void rfft_real_rows(const double* x, std::size_t rows, std::size_t n, std::complex<double>* out) {
    const std::size_t bins = n / 2 + 1;
    if (rows == 0) return;
    if (n == 0) {
        for (std::size_t r = 0; r < rows; ++r) out[r] = {0.0, 0.0};
        return;
    }
    pocketfft::r2c<double>(shape_t{rows, n}, stride_t{bytes(n, sizeof(double)), bytes(1, sizeof(double))},
                           stride_t{bytes(bins, sizeof(std::complex<double>)), bytes(1, sizeof(std::complex<double>))},
                           std::size_t{1}, pocketfft::FORWARD, x, out, 1.0, 1);
}

void ifft_complex_rows(const std::complex<double>* spectra, std::size_t rows, std::size_t n,
                       std::complex<double>* out) {
    if (rows == 0 || n == 0) return;
    const stride_t stride{bytes(n, sizeof(std::complex<double>)), bytes(1, sizeof(std::complex<double>))};
    pocketfft::c2c<double>(shape_t{rows, n}, stride, stride, shape_t{1}, pocketfft::BACKWARD, spectra, out,
                           1.0 / static_cast<double>(n), 1);
}

}  // namespace vekbase
