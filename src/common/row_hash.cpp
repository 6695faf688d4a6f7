#include "common/row_hash.hpp"

#include <cstring>

#include "common/parallel.hpp"

namespace vekbase {

namespace {

// One-core cost of hashing a float (ns), which sizes the loop's team.
constexpr double hash_ns_per_value = 0.35;

// The rounds and the final avalanche of a well-studied 64-bit hash family
// (multiply-rotate lanes, then a xor-shift-multiply mix): four independent lanes
// keep the multipliers busy, so a row hashes at memory speed.
constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t prime3 = 0x165667B19E3779F9ULL;

constexpr std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr std::uint64_t round(std::uint64_t acc, std::uint64_t word) { return rotl(acc + word * prime2, 31) * prime1; }

constexpr std::uint64_t avalanche(std::uint64_t h) {
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    h *= prime3;
    h ^= h >> 32;
    return h;
}

std::uint64_t load_word(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);  // rows need not be 8-byte aligned
    return w;
}

std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
    std::uint64_t lane[4] = {prime1 + prime2, prime2, 0, 0 - prime1};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 4; ++k) lane[k] = round(lane[k], load_word(p + i + 8 * k));
    std::uint64_t h = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18) + n;
    for (; i + 8 <= n; i += 8) h = rotl(h ^ round(0, load_word(p + i)), 27) * prime1 + prime3;
    for (; i < n; ++i) h = rotl(h ^ (std::uint64_t{p[i]} * prime3), 11) * prime1;
    return avalanche(h);
}

}  // namespace

buffer<std::uint64_t> row_hashes(const array2d<float>& m) {
    buffer<std::uint64_t> out(m.rows(), init::none);
    const std::size_t row_bytes = m.cols() * sizeof(float);
    const auto* base = reinterpret_cast<const unsigned char*>(m.data());
    std::uint64_t* h = out.data();
    parallel_rows(m.rows(), parallel_row_threshold, row_time(m.cols(), hash_ns_per_value),
                  [&](std::size_t r) { h[r] = hash_bytes(base + r * row_bytes, row_bytes); });
    return out;
}

}  // namespace vekbase
