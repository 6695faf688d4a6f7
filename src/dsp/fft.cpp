/*
 * Builds the Hann window and frequency axis directly and hands the transforms to kernels compiled
 * per instruction set. The public functions settle sizes and empty inputs, then call through one
 * table of function pointers that is chosen on first use and shared by every later call. Forward
 * transforms write n / 2 + 1 bins per signal, the backward one n values per row.
 */
#include "dsp/fft.hpp"

#include <cmath>
#include <cstddef>

#include "dsp/fft_variant.hpp"

namespace vekbase {

namespace {

struct fft_kernels {
    void (*r2c_f32)(const float*, std::size_t, std::size_t, std::complex<float>*);
    void (*r2c_f64)(const double*, std::size_t, std::size_t, std::complex<double>*);
    void (*c2c_backward_f64)(const std::complex<double>*, std::size_t, std::size_t, std::complex<double>*, double);
};

fft_kernels pick_kernels() {
#ifdef VEKBASE_FFT_X86_64_V3
    // AVX2 runs four double or eight float transforms side by side.  The AVX-512
    // width is not used: its sixteen float (eight double) working rows no longer
    // fit the first-level cache and measure slower.
    __builtin_cpu_init();
    // The wider kernels may use instructions an older processor lacks, so they are chosen only
    // after this run-time check; otherwise the baseline set is returned.
    if (__builtin_cpu_supports("x86-64-v3"))
        return {detail::fft_x86_64_v3::r2c_f32, detail::fft_x86_64_v3::r2c_f64,
                detail::fft_x86_64_v3::c2c_backward_f64};
#endif
    return {detail::fft_baseline::r2c_f32, detail::fft_baseline::r2c_f64, detail::fft_baseline::c2c_backward_f64};
}

const fft_kernels& kernels() {
    // Initialised once even when several threads make the first call together, and only read
    // afterwards.
    static const fft_kernels k = pick_kernels();
    return k;
}

}  // namespace

std::vector<double> hann_periodic(std::size_t n) {
    std::vector<double> w(n, 0.0);
    if (n == 0) return w;
    const double step = 6.283185307179586 / static_cast<double>(n);
    // Starts at 1 because w[0] is already exactly 0. For n = 4 the window is 0, 0.5, 1, 0.5.
    for (std::size_t i = 1; i < n; ++i) w[i] = (1.0 - std::cos(step * static_cast<double>(i))) * 0.5;
    return w;
}

buffer<float> rfft_frequencies(std::size_t n, double d) {
    const double step = 1.0 / (static_cast<double>(n) * d);
    buffer<float> f(n / 2 + 1, init::none);
    // Multiplies in double and rounds once, so no error builds up along the axis. With n = 8 and d
    // = 0.5 the step is 0.25 and the bins run from 0 to 1.
    for (std::size_t i = 0; i <= n / 2; ++i) f[i] = static_cast<float>(static_cast<double>(i) * step);
    return f;
}

void rfft_batch(const float* input, std::size_t rows, std::size_t frames, std::size_t n,
                std::vector<std::complex<float>>& output) {
    // Must come before data(), since resizing can move the storage.
    output.resize(rows * frames * (n / 2 + 1));
    rfft_batch(input, rows, frames, n, output.data());
}

void rfft_batch(const float* input, std::size_t rows, std::size_t frames, std::size_t n,
                std::complex<float>* output) {
    if (rows == 0 || frames == 0 || n == 0) return;
    // The (rows, frames, n) array is contiguous: its segments are rows * frames
    // signals back to back.
    kernels().r2c_f32(input, rows * frames, n, output);
}

std::vector<std::complex<double>> rfft_real(const double* x, std::size_t n) {
    std::vector<std::complex<double>> out(n / 2 + 1);
    rfft_real_rows(x, 1, n, out.data());
    return out;
}

void rfft_real_rows(const double* x, std::size_t rows, std::size_t n, std::complex<double>* out) {
    if (rows == 0) return;
    // With n = 0 each row still owns 0 / 2 + 1 = 1 bin, which is written here.
    if (n == 0) {
        for (std::size_t r = 0; r < rows; ++r) out[r] = {0.0, 0.0};
        return;
    }
    kernels().r2c_f64(x, rows, n, out);
}

void ifft_complex_rows(const std::complex<double>* spectra, std::size_t rows, std::size_t n,
                       std::complex<double>* out) {
    if (rows == 0 || n == 0) return;
    kernels().c2c_backward_f64(spectra, rows, n, out, 1.0 / static_cast<double>(n));
}

}  // namespace vekbase
