#pragma once
/// Gate maps of an acquisition: gates given in ns against the scan's time axis,
/// its interface crossing or an earlier gate's peak, turned into a sample plan
/// for the kernel of dsp/gates.hpp and computed into (nlines, cols) maps.
///
/// Time reference.  Sample k of signal i lies at tzero + (s_i + k) * 1000 /
/// samplerate ns, where s_i is the signal's start index when the scan has one
/// above 0 and 0 otherwise (a start of -1, an unaligned signal, counts as 0): the
/// sample clock _time_range_select cuts by (VEKScan.time(i) spreads its points
/// over count / (count - 1) sample periods instead).  A gate on "tzero"
/// therefore covers the same stretch of time in every signal however z-gating
/// cut them, and its tof and crossing are times on that clock.  Gates on the
/// interface or on another gate are measured from that reference inside the
/// signal, so start indices do not enter them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/array.hpp"
#include "dsp/gates.hpp"
#include "header/header.hpp"
#include "scan/scan.hpp"

namespace vekbase {

/// A gate as users give it: samples from start_ns (inclusive) to end_ns
/// (exclusive) after its reference, both rounded to whole samples as a time
/// window of _time_range_select is.
struct gate_definition {
    double start_ns = 0.0, end_ns = 0.0;
    gate_anchor anchor = gate_anchor::origin;
    std::int64_t anchor_gate = 0;  ///< an earlier gate, for gate_anchor::gate
};

/// "tzero" or "interface"; throws std::invalid_argument naming what is allowed.
/// (A gate placed on another gate is given by that gate's index.)
gate_anchor parse_gate_reference(std::string_view name, std::size_t gate);

/// A map as users ask for it; `other` is the second gate of a thickness and
/// must be absent for every other quantity.
struct gate_map_query {
    gate_quantity quantity = gate_quantity::amplitude;
    std::int64_t gate = 0;
    std::optional<std::int64_t> other;
};

struct gate_map_settings {
    double follow = 0.2;             ///< interface level, a fraction of full scale (127) as in z-gating
    double threshold = 0.5;          ///< crossing level, same scale
    std::optional<double> velocity;  ///< speed of sound in m/s, for thickness maps
    /// (low, high) MHz, inclusive, for band_energy maps.
    std::optional<std::pair<double, double>> band;
    /// Points of the spectral maps' zero-padded transforms; by default, per gate,
    /// the smallest power of two at least four times the samples its window
    /// holds, and at least default_spectrum_points.
    std::optional<std::int64_t> spectrum_length;
};

inline constexpr std::size_t default_spectrum_points = 256;
/// Transforms longer than this are refused (their batches would not fit a cache).
inline constexpr std::size_t max_spectrum_points = std::size_t{1} << 24;

/// Checks the gates, maps and settings against the header and start list and
/// turns them into a plan for `n_signals` rows (the header's grid).  Throws
/// std::invalid_argument for bad gates, levels, velocities, bands or spectrum
/// lengths and for a start list
/// with the wrong count (where absolute gates need it), std::out_of_range for a
/// map or reference naming a gate that does not exist.
gate_plan plan_gate_maps(const vek_header& header, const start_list& starts, std::span<const gate_definition> gates,
                         std::span<const gate_map_query> maps, const gate_map_settings& settings);

/// One computed map of shape (nlines, cols): int8 `signs` for polarity, float32
/// `values` for the other quantities.
struct gate_map {
    gate_quantity quantity = gate_quantity::amplitude;
    array2d<float> values;
    array2d<std::int8_t> signs;
};

/// The maps a plan asks for, allocated (contents unset) for the header's grid,
/// and where the kernel writes each.
std::vector<gate_map> allocate_gate_maps(const gate_plan& plan, const vek_header& header);
std::vector<gate_map_target> gate_map_targets(std::vector<gate_map>& maps);

/// Every requested map of the scan's signals in one pass (loads a deferred scan).
std::vector<gate_map> gate_maps(const vek_scan& scan, std::span<const gate_definition> gates,
                                std::span<const gate_map_query> maps, const gate_map_settings& settings);

}  // namespace vekbase
