#pragma once
/// The metadata record of one acquisition.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "common/buffer.hpp"

namespace vekbase {

/// One `extra` value; the alternative is part of the value (1, 1.0 and true differ).
using extra_value = std::variant<std::int64_t, double, bool, std::string>;
/// Further metadata, ordered by byte-wise key comparison.
using extra_map = std::map<std::string, extra_value>;

/// Grid geometry, sampling, timing and acquisition settings of one acquisition.
/// A plain record: it stores what it is given and checks nothing.
struct vek_header {
    std::int64_t scanspline = 0;  ///< A-scans per grid line (grid columns)
    std::int64_t nlines = 0;      ///< grid lines (grid rows)
    std::int64_t scanlen = 0;     ///< samples per A-scan
    double samplerate = 0.0;      ///< MHz
    std::int64_t tzero = 0;       ///< time origin, ns
    double resolution = 0.0;      ///< um per pixel
    bool interpolated = false;
    bool quality = true;
    std::string mode;
    std::string transducer_in;
    std::string transducer_through;
    std::string cellid;
    std::int64_t downsample_factor = 1;
    extra_map extra;

    vek_header() = default;
    vek_header(std::int64_t scanspline_, std::int64_t nlines_, std::int64_t scanlen_,
               double samplerate_, std::int64_t tzero_, double resolution_, bool interpolated_,
               bool quality_, std::string mode_, std::string transducer_in_,
               std::string transducer_through_, std::string cellid_,
               std::int64_t downsample_factor_, extra_map extra_);

    /// Field-wise equality; doubles compare with ==, so a NaN header is unequal to itself.
    bool operator==(const vek_header& other) const;

    /// 64-bit hash with no per-process seed: the same in every run.
    std::uint64_t header_hash() const;

    /// Times in ns of samples start..end (end exclusive; end < start means scanlen),
    /// spread linearly from tzero + start/samplerate*1e3 to tzero + end/samplerate*1e3.
    buffer<double> time_axis(std::int64_t start, std::int64_t end) const;
};

}  // namespace vekbase
