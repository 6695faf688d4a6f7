#pragma once
/// The transform kernels behind fft.hpp, compiled once per instruction set.
/// pocketfft picks its vector width (the number of transforms it runs side by
/// side) from the compiler's target flags, so the library itself has to be built
/// per target; fft.cpp calls the best copy the processor runs.  Every copy
/// performs the same operations per transform, so results never depend on the
/// copy chosen.

#include <complex>
#include <cstddef>

#define VEKBASE_DECLARE_FFT_VARIANT(ns)                                                                      \
    namespace vekbase::detail::ns {                                                                          \
    void r2c_f32(const float* in, std::size_t count, std::size_t n, std::complex<float>* out);               \
    void r2c_f64(const double* in, std::size_t count, std::size_t n, std::complex<double>* out);             \
    void c2c_backward_f64(const std::complex<double>* in, std::size_t count, std::size_t n,                  \
                          std::complex<double>* out, double scale);                                          \
    }

VEKBASE_DECLARE_FFT_VARIANT(fft_baseline)
#ifdef VEKBASE_FFT_X86_64_V3
VEKBASE_DECLARE_FFT_VARIANT(fft_x86_64_v3)
#endif
