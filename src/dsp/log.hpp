#pragma once
/// A natural logarithm of 8 doubles at once, written with vector types so that it
/// compiles to vector instructions on every target: no branches, no table, only
/// IEEE basic operations on the bits of the argument, so every lane and every
/// instruction set computes the same value.  The reduction and the polynomial are
/// fdlibm's, with its wide-range formula used for every argument (it differs from
/// the C library's logarithm by at most one unit in the last place).

#include <cstdint>
#include <limits>

#include "dsp/rows.hpp"

namespace vekbase::detail {

using v8u = std::uint64_t __attribute__((vector_size(64)));
using v8i = std::int64_t __attribute__((vector_size(64)));

/// y = log(2^scale * x) for positive, finite, normal x (other lanes give garbage;
/// see log_plain_lanes and log_lanes).
[[gnu::always_inline]] inline void log_scaled(const v8d& x, const v8i& scale, v8d& y) {
    constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
    constexpr double lg1 = 6.666666666666735130e-01, lg2 = 3.999999999940941908e-01,
                     lg3 = 2.857142874366239149e-01, lg4 = 2.222219843214978396e-01,
                     lg5 = 1.818357216161805012e-01, lg6 = 1.531383769920937332e-01,
                     lg7 = 1.479819860511658591e-01;

    const v8u ix = reinterpret_cast<v8u>(x);
    v8u hx = ix >> 32;
    v8i k = reinterpret_cast<v8i>((hx >> 20) & 0x7ff) - 1023 + scale;
    hx &= 0x000fffff;
    // x = 2^k * m with m in [sqrt(2)/2, sqrt(2)).
    const v8u i = (hx + 0x95f64) & 0x100000;
    const v8u mbits = ((hx | (i ^ 0x3ff00000)) << 32) | (ix & 0xffffffffu);
    const v8d m = reinterpret_cast<v8d>(mbits);
    k += reinterpret_cast<v8i>(i >> 20);
    // k as a double without an integer conversion instruction: |k| < 1100.
    const v8u kbits = reinterpret_cast<v8u>(k + 2048) + 0x4330000000000000u;
    const v8d dk = reinterpret_cast<v8d>(kbits) - (0x1p52 + 2048.0);

    const v8d f = m - 1.0;
    const v8d s = f / (2.0 + f);
    const v8d z = s * s;
    const v8d w = z * z;
    const v8d t1 = w * (lg2 + w * (lg4 + w * lg6));
    const v8d t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    const v8d r = t2 + t1;
    const v8d hfsq = 0.5 * f * f;
    y = dk * ln2_hi - ((hfsq - (s * (hfsq + r) + dk * ln2_lo)) - f);
}

// Lane tests on the bits, by shifts and masks only: the compiler takes vector
// comparisons apart lane by lane in these kernels.

/// 1 in the lanes log_plain_lanes does not compute (zero, subnormal, negative,
/// infinite, NaN), 0 in the others.
[[gnu::always_inline]] inline void log_unusual(const v8d& x, v8u& flags) {
    const v8u bits = reinterpret_cast<v8u>(x);
    const v8u exponent = (bits >> 52) & 0x7ff;
    const v8u all_ones = (exponent + 1) >> 11;          // infinite or NaN
    const v8u zero = ((exponent + 0x7ff) >> 11) ^ 1u;   // zero or subnormal
    flags = (bits >> 63) | all_ones | zero;
}

/// 1 in the lanes holding +0.0, 0 in the others.
[[gnu::always_inline]] inline void is_plus_zero(const v8d& x, v8u& flags) {
    const v8u bits = reinterpret_cast<v8u>(x);
    flags = ((bits | (0u - bits)) >> 63) ^ 1u;
}

/// Marks (-1) the lanes with x > 0 (positive numbers up to infinity; not NaN).
[[gnu::always_inline]] inline void is_positive(const v8d& x, v8i& positive) {
    const v8u offset = reinterpret_cast<v8u>(x) - 1u;
    positive = reinterpret_cast<v8i>(offset < 0x7ff0000000000000u);
}

/// y = log(x) for positive, finite, normal lanes.
[[gnu::always_inline]] inline void log_plain_lanes(const v8d& x, v8d& y) { log_scaled(x, v8i{}, y); }

/// y = log(x) for any lanes: subnormals scaled into the normal range, log(0) =
/// -inf, log(inf) = inf, NaN for negative numbers and NaN.
[[gnu::always_inline]] inline void log_lanes(const v8d& x, v8d& y) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const v8i subnormal = (x > 0.0) & (x < 0x1p-1022);
    const v8d xs = subnormal ? x * 0x1p54 : x;
    const v8i scale = subnormal ? v8i{} - 54 : v8i{};
    log_scaled(xs, scale, y);
    y = x == inf ? x : y;
    y = x == 0.0 ? -inf + v8d{} : y;
    y = (x < 0.0) | (x != x) ? std::numeric_limits<double>::quiet_NaN() + v8d{} : y;
}

}  // namespace vekbase::detail
