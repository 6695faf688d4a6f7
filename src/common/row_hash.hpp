#pragma once
/// row_hash - one 64-bit hash of the bytes of every row of a matrix, for finding
/// identical rows among millions without comparing every pair.

#include <cstddef>
#include <cstdint>

#include "common/array.hpp"
#include "common/buffer.hpp"

namespace vekbase {

/// The hash of each row's bytes, rows in parallel.  Equal rows hash equally;
/// different rows collide with a probability of about 2^-64 per pair, so a
/// caller confirms a match by comparing the rows.
buffer<std::uint64_t> row_hashes(const array2d<float>& m);

}  // namespace vekbase
