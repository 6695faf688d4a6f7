#include "header/header.hpp"

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <string_view>
#include <type_traits>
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

/// 2^32 divided by the golden ratio: boost's hash_combine constant.
constexpr std::uint64_t golden_ratio_32 = 0x9e3779b9ULL;

void combine(std::uint64_t& seed, std::uint64_t h) { seed ^= h + golden_ratio_32 + (seed << 6) + (seed >> 2); }

/// The hash of a field's or an `extra` entry's value by its type: an integer's
/// two's-complement bits, a flag's 0 or 1, the byte hashes of doubles and text.
template <class V>
std::uint64_t value_hash(const V& v) {
    if constexpr (std::is_same_v<V, std::int64_t>) return static_cast<std::uint64_t>(v);
    else if constexpr (std::is_same_v<V, double>) return v == 0.0 ? 0 : bytes_hash(&v, sizeof v);
    else if constexpr (std::is_same_v<V, bool>) return v ? 1 : 0;
    else return bytes_hash(v.data(), v.size());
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
    for (const header_field& f : header_fields)
        if (!std::visit([&](auto member) { return this->*member == o.*member; }, f.member)) return false;
    // std::map and std::variant equality are exactly the rule for `extra`: same
    // size, same keys in order, same alternative, values equal by ==.
    return extra == o.extra;
}

std::uint64_t vek_header::header_hash() const {
    std::uint64_t seed = 0;
    for (const header_field& f : header_fields)
        combine(seed, std::visit([&](auto member) { return value_hash(this->*member); }, f.member));
    for (const auto& [key, value] : extra) {
        combine(seed, value_hash(key));
        combine(seed, std::visit([](const auto& v) { return value_hash(v); }, value));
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
