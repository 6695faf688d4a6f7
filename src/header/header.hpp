#pragma once
/// The metadata record of one acquisition.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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

/// One of the thirteen fixed fields: its name (file attribute, dict key, Python
/// property) and its member, whose type is one of extra_value's alternatives.
struct header_field {
    std::string_view name;
    std::variant<std::int64_t vek_header::*, double vek_header::*, bool vek_header::*, std::string vek_header::*>
        member;
};

/// The fixed fields in declaration order: the constructor's, equality's and the hash's.
inline constexpr std::array<header_field, 13> header_fields = {{
    {"scanspline", &vek_header::scanspline},
    {"nlines", &vek_header::nlines},
    {"scanlen", &vek_header::scanlen},
    {"samplerate", &vek_header::samplerate},
    {"tzero", &vek_header::tzero},
    {"resolution", &vek_header::resolution},
    {"interpolated", &vek_header::interpolated},
    {"quality", &vek_header::quality},
    {"mode", &vek_header::mode},
    {"transducer_in", &vek_header::transducer_in},
    {"transducer_through", &vek_header::transducer_through},
    {"cellid", &vek_header::cellid},
    {"downsample_factor", &vek_header::downsample_factor},
}};

/// Files, dicts and the Python class list the fields in the order scan files have
/// always stored them: indices into header_fields.
inline constexpr std::array<std::size_t, header_fields.size()> header_presentation_order = {0, 1, 6, 2, 3, 4,
                                                                                            7, 5, 8, 9, 10, 11, 12};
static_assert(
    [] {
        std::array<bool, header_fields.size()> seen{};
        for (const std::size_t i : header_presentation_order) {
            if (i >= seen.size() || seen[i]) return false;
            seen[i] = true;
        }
        return true;
    }(),
    "header_presentation_order must list every field once");

/// Calls `f(field)` for every fixed field in presentation order.
template <class F>
void for_each_presented_field(F&& f) {
    for (const std::size_t i : header_presentation_order) f(header_fields[i]);
}

}  // namespace vekbase
