// Compiled once per instruction set with VEKBASE_FFT_NAMESPACE naming the copy.
#include "dsp/fft_variant.hpp"

// The standard headers pocketfft uses, ahead of it: their declarations stay in
// namespace std while pocketfft's own land in the anonymous namespace below.
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

// pocketfft's templates get internal linkage in every copy of this file:
// instantiations built for different instruction sets must never be merged by
// the linker.
namespace {

// pocketfft requests 64-byte aligned blocks whose sizes are not always multiples
// of 64, which C11's aligned_alloc does not allow (glibc tolerates it, the
// address sanitizer does not).  Its unqualified calls find this function first,
// which rounds the size up.
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    if (size > SIZE_MAX - alignment) return nullptr;
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

#include <pocketfft_hdronly.h>

}  // namespace

namespace vekbase::detail::VEKBASE_FFT_NAMESPACE {

namespace {

using pocketfft::shape_t;
using pocketfft::stride_t;

template <class T>
ptrdiff_t bytes(std::size_t count) {
    return static_cast<ptrdiff_t>(count * sizeof(T));
}

template <class T>
void r2c(const T* in, std::size_t count, std::size_t n, std::complex<T>* out) {
    using C = std::complex<T>;
    const std::size_t bins = n / 2 + 1;
    pocketfft::r2c<T>(shape_t{count, n}, stride_t{bytes<T>(n), bytes<T>(1)}, stride_t{bytes<C>(bins), bytes<C>(1)},
                      std::size_t{1}, pocketfft::FORWARD, in, out, T{1}, 1);
}

}  // namespace

void r2c_f32(const float* in, std::size_t count, std::size_t n, std::complex<float>* out) {
    r2c(in, count, n, out);
}

void r2c_f64(const double* in, std::size_t count, std::size_t n, std::complex<double>* out) {
    r2c(in, count, n, out);
}

void c2c_backward_f64(const std::complex<double>* in, std::size_t count, std::size_t n, std::complex<double>* out,
                      double scale) {
    using C = std::complex<double>;
    const stride_t stride{bytes<C>(n), bytes<C>(1)};
    pocketfft::c2c<double>(shape_t{count, n}, stride, stride, shape_t{1}, pocketfft::BACKWARD, in, out, scale, 1);
}

}  // namespace vekbase::detail::VEKBASE_FFT_NAMESPACE
