#include "header/header.hpp"

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "common/simd.hpp"

namespace vekbase {
namespace {

// Hashing: the same byte hash and seed as the GNU library's std::hash of strings
// and doubles on 64-bit targets, called directly so no future change of std::hash
// can alter hashes that callers may have stored.
constexpr std::size_t byte_hash_seed = 0xc70f6907UL;

std::uint64_t bytes_hash(const void* data, std::size_t len) {
#if defined(__GLIBCXX__)
    return std::_Hash_bytes(data, len, byte_hash_seed);
#else
    return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), len));
#endif
}

std::uint64_t string_hash(const std::string& s) { return bytes_hash(s.data(), s.size()); }

std::uint64_t double_hash(double d) { return d == 0.0 ? 0 : bytes_hash(&d, sizeof d); }

std::uint64_t bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

void combine(std::uint64_t& seed, std::uint64_t h) {
    seed ^= h + 0x9e3779b9ULL + (seed << 6) + (seed >> 2);
}

// One fused multiply-add per element, so every clone rounds identically.
VEKBASE_VECTOR_CLONES
void fill_linear(double* out, std::size_t count, double first, double step) {
    for (std::size_t i = 0; i < count; ++i) out[i] = std::fma(static_cast<double>(i), step, first);
}

}  // namespace

vek_header::vek_header(std::int64_t scanspline_, std::int64_t nlines_, std::int64_t scanlen_,
                       double samplerate_, std::int64_t tzero_, double resolution_,
                       bool interpolated_, bool quality_, std::string mode_,
                       std::string transducer_in_, std::string transducer_through_,
                       std::string cellid_, std::int64_t downsample_factor_, extra_map extra_)
    : scanspline(scanspline_),
      nlines(nlines_),
      scanlen(scanlen_),
      samplerate(samplerate_),
      tzero(tzero_),
      resolution(resolution_),
      interpolated(interpolated_),
      quality(quality_),
      mode(std::move(mode_)),
      transducer_in(std::move(transducer_in_)),
      transducer_through(std::move(transducer_through_)),
      cellid(std::move(cellid_)),
      downsample_factor(downsample_factor_),
      extra(std::move(extra_)) {}

bool vek_header::operator==(const vek_header& o) const {
    // std::map and std::variant equality are exactly the rule for `extra`: same
    // size, same keys in order, same alternative, values equal by ==.
    return scanspline == o.scanspline && nlines == o.nlines && scanlen == o.scanlen &&
           samplerate == o.samplerate && tzero == o.tzero && resolution == o.resolution &&
           interpolated == o.interpolated && quality == o.quality && mode == o.mode &&
           transducer_in == o.transducer_in && transducer_through == o.transducer_through &&
           cellid == o.cellid && downsample_factor == o.downsample_factor && extra == o.extra;
}

std::uint64_t vek_header::header_hash() const {
    std::uint64_t seed = 0;
    combine(seed, bits(scanspline));
    combine(seed, bits(nlines));
    combine(seed, bits(scanlen));
    combine(seed, double_hash(samplerate));
    combine(seed, bits(tzero));
    combine(seed, double_hash(resolution));
    combine(seed, interpolated ? 1 : 0);
    combine(seed, quality ? 1 : 0);
    combine(seed, string_hash(mode));
    combine(seed, string_hash(transducer_in));
    combine(seed, string_hash(transducer_through));
    combine(seed, string_hash(cellid));
    combine(seed, bits(downsample_factor));
    for (const auto& [key, value] : extra) {
        combine(seed, string_hash(key));
        combine(seed, std::visit(
                          [](const auto& v) -> std::uint64_t {
                              using V = std::decay_t<decltype(v)>;
                              if constexpr (std::is_same_v<V, std::int64_t>) return bits(v);
                              else if constexpr (std::is_same_v<V, double>) return double_hash(v);
                              else if constexpr (std::is_same_v<V, bool>) return v ? 1 : 0;
                              else return string_hash(v);
                          },
                          value));
    }
    return seed;
}

buffer<double> vek_header::time_axis(std::int64_t start, std::int64_t end) const {
    if (end < start) end = scanlen;
    if (end <= start) return {};
    // end - start can exceed int64 for extreme arguments; it always fits unsigned.
    const std::uint64_t count = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double))
        throw std::length_error("cannot create std::vector larger than max_size()");

    const double t0 = static_cast<double>(start) / samplerate * 1000.0;
    const double first = static_cast<double>(tzero) + t0;
    buffer<double> axis(static_cast<std::size_t>(count), init::none);
    if (count == 1) {
        axis[0] = first;
        return axis;
    }
    const double t1 = static_cast<double>(end) / samplerate * 1000.0;
    const double step = (t1 - t0) / static_cast<double>(count - 1);
    fill_linear(axis.data(), axis.size(), first, step);
    return axis;
}

}  // namespace vekbase
