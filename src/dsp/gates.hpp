#pragma once
/// Gate maps on int8 signal rows: for every signal and every time window ("gate")
/// the sample of largest magnitude, its sign, its sub-sample time, the first
/// threshold crossing and the spectrum of the gated echo (dsp/gate_spectra.hpp);
/// any number of gates in one pass over the samples.
///
/// The kernel works on any block of consecutive rows with the rows' place in the
/// whole acquisition given, so a reader can feed it block by block (chunks read
/// from a file) into maps allocated once for all rows.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/array.hpp"

namespace vekbase {

/// Index of the first of n samples whose magnitude reaches `level` (0..128; -128
/// has magnitude 128), or n.  Samples are integers, so "reaches a threshold thr"
/// is "reaches ceil(thr)": the z-gating rule.
std::size_t first_reaching(const std::int8_t* x, std::size_t n, int level);

/// What a gate's window is placed against, signal by signal.
enum class gate_anchor : std::uint8_t {
    origin,     ///< the common time origin: the same stretch of time in every signal
    interface,  ///< the signal's interface crossing (the follow level, as z-gating finds it)
    gate,       ///< the refined peak of an earlier gate
};

/// Gate bounds lie within this many samples of their anchor (far beyond any
/// signal), so that no sum of a bound and a position overflows.
inline constexpr std::int64_t max_gate_offset = std::int64_t{1} << 40;

/// A gate in whole samples: samples [anchor + begin, anchor + end) of each signal,
/// where anchor is the time origin's sample, the interface's first sample at the
/// follow level (where z-gating cuts) or the sample nearest an earlier gate's peak.
struct sample_gate {
    std::int64_t begin = 0, end = 0;
    gate_anchor anchor = gate_anchor::origin;
    std::size_t anchor_gate = 0;  ///< an earlier gate, for gate_anchor::gate
    /// Points of the zero-padded transform of the gate's window, for its spectral
    /// maps (0: none asked); at least the samples the window can hold.
    std::size_t spectrum_length = 0;
};

/// The spectral quantities come last: they are measured on the gated window's
/// spectrum after the row's other maps (dsp/gate_spectra.hpp).
enum class gate_quantity : std::uint8_t {
    amplitude, peak, polarity, tof, crossing, thickness, peak_frequency, centroid_frequency, band_energy
};

/// Whether `q` is measured on the spectrum of the gated window.
constexpr bool is_spectral(gate_quantity q) noexcept { return q >= gate_quantity::peak_frequency; }

/// The quantity named `name` ("amplitude", "peak", "polarity", "tof", "crossing",
/// "thickness", "peak_frequency", "centroid_frequency", "band_energy"); throws
/// std::invalid_argument listing the names otherwise.
gate_quantity parse_gate_quantity(std::string_view name);
const char* gate_quantity_name(gate_quantity q) noexcept;

/// The most samples a window of `gate` holds in rows of `signal_length` samples
/// (for a well-formed gate, begin < end).
std::size_t gate_window_capacity(const sample_gate& gate, std::size_t signal_length) noexcept;

/// One map to compute: `quantity` of gate `gate`; a thickness runs from the peak
/// of gate `gate` to the peak of gate `other`.
struct gate_map_request {
    gate_quantity quantity = gate_quantity::amplitude;
    std::size_t gate = 0, other = 0;
};

/// Everything the kernel needs besides the samples, checked once when it is built
/// (src/scan/gates.hpp builds it from a header and a start list).
struct gate_plan {
    std::vector<sample_gate> gates;
    std::vector<gate_map_request> maps;
    std::size_t n_rows = 0;         ///< rows of the whole acquisition
    std::size_t signal_length = 0;  ///< samples per row
    double sample_ns = 1.0;         ///< time between two samples
    double origin_ns = 0.0;         ///< time of sample 0 of a row whose first_sample is 0
    /// Per row (empty: all 0): the index on the common time axis of the row's
    /// first sample, so sample k of row r lies at origin_ns + (first_sample[r] + k) * sample_ns.
    std::vector<std::int32_t> first_sample;
    double interface_level = 0.0;   ///< magnitude the interface crossing must reach (0..127)
    double crossing_level = 0.0;    ///< magnitude a gate's crossing must reach (0..127)
    double thickness_per_ns = 0.0;  ///< micrometres per ns between two peaks (velocity / 2)
    double band_low_mhz = 0.0, band_high_mhz = 0.0;  ///< the band of band_energy maps, inclusive
};

/// Where the kernel writes one requested map: `n_rows` elements indexed by row,
/// int8 for polarity (`signs`), float for every other quantity (`values`).
struct gate_map_target {
    float* values = nullptr;
    std::int8_t* signs = nullptr;
};

/// Throws std::invalid_argument unless the plan's gates, anchors and map
/// requests are consistent (anchors and map gates name existing gates, an
/// anchoring gate comes earlier); the scan-facing builder checks the user's
/// arguments with messages of its own first.
void check_gate_plan(const gate_plan& plan);

/// Computes rows [0, block.rows()) of `block`, which are rows row0 .. row0 +
/// block.rows() - 1 of the acquisition, into element row0 + r of every target
/// (one per plan.maps entry, in that order).  Row-parallel above 8 rows; called
/// from inside a parallel region it runs on the calling thread.  Every element
/// of those rows is written (NaN where a quantity is undefined, polarity 0).
/// Throws std::invalid_argument if the block's length or the target count
/// differs from the plan, std::out_of_range if the rows lie beyond n_rows.
void gate_rows(const gate_plan& plan, const array2d<std::int8_t>& block, std::size_t row0,
               std::span<const gate_map_target> targets);

}  // namespace vekbase
