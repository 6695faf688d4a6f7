#pragma once
/// A natural logarithm the compiler can vectorize: no branches, no table, only
/// IEEE basic operations on the bits of the argument, so every lane and every
/// instruction set computes the same value.  The reduction and the polynomial are
/// fdlibm's, with its wide-range formula used for every argument (it differs from
/// the C library's logarithm by at most one unit in the last place).

#include <bit>
#include <cstdint>
#include <limits>

namespace vekbase::detail {

/// The logarithm of 2^scale * x for a positive, finite, normal x (other arguments
/// give garbage; see log_is_plain and log_lanewise).
[[gnu::always_inline]] inline double log_plain(double x, std::int64_t scale = 0) {
    constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
    constexpr double lg1 = 6.666666666666735130e-01, lg2 = 3.999999999940941908e-01,
                     lg3 = 2.857142874366239149e-01, lg4 = 2.222219843214978396e-01,
                     lg5 = 1.818357216161805012e-01, lg6 = 1.531383769920937332e-01,
                     lg7 = 1.479819860511658591e-01;

    const std::uint64_t ix = std::bit_cast<std::uint64_t>(x);
    std::uint64_t hx = ix >> 32;
    std::int64_t k = static_cast<std::int64_t>((hx >> 20) & 0x7ff) - 1023 + scale;
    hx &= 0x000fffff;
    // x = 2^k * m with m in [sqrt(2)/2, sqrt(2)).
    const std::uint64_t i = (hx + 0x95f64) & 0x100000;
    const double m = std::bit_cast<double>(((hx | (i ^ 0x3ff00000)) << 32) | (ix & 0xffffffffu));
    k += static_cast<std::int64_t>(i >> 20);
    // k as a double without an integer conversion instruction: |k| < 1100.
    const double dk = std::bit_cast<double>(std::uint64_t{0x4330000000000000} + static_cast<std::uint64_t>(k + 2048)) -
                      (0x1p52 + 2048.0);

    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (lg2 + w * (lg4 + w * lg6));
    const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    const double r = t2 + t1;
    const double hfsq = 0.5 * f * f;
    return dk * ln2_hi - ((hfsq - (s * (hfsq + r) + dk * ln2_lo)) - f);
}

/// Whether log_plain handles x (positive, finite, normal); false for NaN.
[[gnu::always_inline]] inline bool log_is_plain(double x) {
    return (x >= 0x1p-1022) & (x < std::numeric_limits<double>::infinity());
}

/// The logarithm of any x: subnormals scaled into the normal range, log(0) = -inf,
/// log(inf) = inf, NaN for negative numbers and NaN.
[[gnu::always_inline]] inline double log_lanewise(double x) {
    const bool subnormal = (x > 0.0) & (x < 0x1p-1022);
    double y = log_plain(subnormal ? x * 0x1p54 : x, subnormal ? -54 : 0);
    y = x == std::numeric_limits<double>::infinity() ? x : y;
    y = x == 0.0 ? -std::numeric_limits<double>::infinity() : y;
    y = (x < 0.0) | (x != x) ? std::numeric_limits<double>::quiet_NaN() : y;
    return y;
}

}  // namespace vekbase::detail
