// Gate maps: one pass over each row finds the interface crossing (when a gate
// follows it), then in every gate the largest magnitude, where it first occurs,
// its sub-sample position and the first threshold crossing, and hands the gated
// windows of spectral maps to dsp/gate_spectra.  Only the samples of the
// interface search and of the gates are read; nothing outside [0, length).

#include "dsp/gates.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/parallel.hpp"
#include "dsp/gate_spectra.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vekbase {
namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

constexpr std::string_view quantity_names[] = {"amplitude", "peak",      "polarity",       "tof",
                                               "crossing",  "thickness", "peak_frequency", "centroid_frequency",
                                               "band_energy"};

#if defined(__SSE2__)
/// 16 samples at x as unsigned bytes in the samples' order (x ^ 0x80), which
/// lets SSE2's unsigned byte min/max order signed samples.
inline __m128i load_ordered(const std::int8_t* x) {
    __m128i v;
    std::memcpy(&v, x, sizeof v);
    return _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80)));
}

template <class Op>
int reduce_ordered(__m128i v, Op op) {
    v = op(v, _mm_srli_si128(v, 8));
    v = op(v, _mm_srli_si128(v, 4));
    v = op(v, _mm_srli_si128(v, 2));
    v = op(v, _mm_srli_si128(v, 1));
    return (_mm_cvtsi128_si32(v) & 0xFF) - 128;
}
#endif

/// Largest |x| over n >= 1 samples, in int so that |-128| is 128.  Gates are
/// short, so it goes 16 samples at a time with an overlapping last block
/// (min and max do not mind seeing a sample twice) rather than a scalar tail.
int window_magnitude(const std::int8_t* x, std::size_t n) {
#if defined(__SSE2__)
    constexpr std::size_t block = 16;
    if (n >= block) {
        __m128i hi = load_ordered(x), lo = hi;
        for (std::size_t j = block; j < n; j += block) {
            const __m128i v = load_ordered(x + std::min(j, n - block));
            hi = _mm_max_epu8(hi, v);
            lo = _mm_min_epu8(lo, v);
        }
        return std::max(reduce_ordered(hi, [](__m128i a, __m128i b) { return _mm_max_epu8(a, b); }),
                        -reduce_ordered(lo, [](__m128i a, __m128i b) { return _mm_min_epu8(a, b); }));
    }
#endif
    int hi = x[0], lo = x[0];
    for (std::size_t j = 1; j < n; ++j) {
        hi = std::max(hi, int{x[j]});
        lo = std::min(lo, int{x[j]});
    }
    return std::max(hi, -lo);
}

/// Sub-sample position where |x| reaches `level` on its way up to sample k, the
/// first of [first, k] that reaches it: linear between samples k - 1 and k.  A
/// window that opens at or above the level reports its first sample.
double crossing_position(const std::int8_t* x, std::size_t k, std::size_t first, double level) {
    if (k == first) return static_cast<double>(k);
    // |x[k-1]| < level <= |x[k]|, so the fraction lies in (0, 1].
    const double a = std::abs(int{x[k - 1]}), b = std::abs(int{x[k]});
    return static_cast<double>(k - 1) + (level - a) / (b - a);
}

/// Sub-sample position of the peak whose first sample of largest magnitude is k.
/// A lone peak sample: the vertex of the parabola through it and its two
/// neighbours (kept within half a sample of k).  A run of equal samples (an echo
/// clipped at full scale): the middle between where its two flanks, extended
/// straight from their two nearest samples, reach the run's value, which is where
/// a symmetric echo peaked before it was clipped.
double peak_position(const std::int8_t* x, std::size_t len, std::size_t k) {
    const int v = x[k];
    const double s = v < 0 ? -1.0 : 1.0;
    // The whole run, also where it reaches beyond the gate that found it.
    std::size_t e = k;
    while (e + 1 < len && x[e + 1] == v) ++e;
    while (k > 0 && x[k - 1] == v) --k;
    const double peak = s * v;
    if (e == k) {
        if (k == 0 || k + 1 >= len) return static_cast<double>(k);
        const double a = s * x[k - 1], c = s * x[k + 1];
        const double den = a - 2.0 * peak + c;
        if (!(den < 0.0)) return static_cast<double>(k);
        const double d = std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
        return static_cast<double>(k) + d;
    }
    // Each flank meets the run's value within the sample interval next to the
    // run; without two samples, or without a rising slope, at that interval's middle.
    double left = static_cast<double>(k) - 0.5, right = static_cast<double>(e) + 0.5;
    if (k >= 2) {
        const double y1 = s * x[k - 1], y2 = s * x[k - 2];
        if (y1 > y2) left = static_cast<double>(k - 1) + std::clamp((peak - y1) / (y1 - y2), 0.0, 1.0);
    }
    if (e + 2 < len) {
        const double y1 = s * x[e + 1], y2 = s * x[e + 2];
        if (y1 > y2) right = static_cast<double>(e + 1) - std::clamp((peak - y1) / (y1 - y2), 0.0, 1.0);
    }
    return 0.5 * (left + right);
}

/// What one row's gate leaves for later gates and for the maps.
struct gate_result {
    double anchor = nan_value;    ///< anchor position (samples), NaN: the gate is undefined
    double position = nan_value;  ///< refined peak position, NaN: no peak (undefined or silent)
    double crossing = nan_value;  ///< crossing position, NaN: none
    int magnitude = -1;           ///< -1: the clipped window holds no sample
    int peak = 0;                 ///< signed peak sample
    bool from_origin = false;
    gated_window window;          ///< the clipped window's samples (none while undefined)
};

/// Per gate, which of the searches its maps (and the gates anchored on it) need.
struct gate_needs {
    bool peak = false;
    bool crossing = false;
};

std::vector<gate_needs> needs_of(const gate_plan& plan) {
    std::vector<gate_needs> needs(plan.gates.size());
    for (const sample_gate& g : plan.gates)
        if (g.anchor == gate_anchor::gate) needs[g.anchor_gate].peak = true;
    for (const gate_map_request& m : plan.maps) {
        switch (m.quantity) {
            case gate_quantity::amplitude: break;
            case gate_quantity::peak:
            case gate_quantity::polarity:
            case gate_quantity::tof: needs[m.gate].peak = true; break;
            case gate_quantity::crossing: needs[m.gate].crossing = true; break;
            case gate_quantity::thickness:
                needs[m.gate].peak = true;
                needs[m.other].peak = true;
                break;
            case gate_quantity::peak_frequency:
            case gate_quantity::centroid_frequency:
            case gate_quantity::band_energy: break;  // the window alone
        }
    }
    return needs;
}

class row_kernel {
public:
    row_kernel(const gate_plan& plan, std::span<const gate_map_target> targets)
        : plan_(plan), targets_(targets), needs_(needs_of(plan)), results_(plan.gates.size()),
          interface_level_(static_cast<int>(std::ceil(plan.interface_level))),
          crossing_level_(static_cast<int>(std::ceil(plan.crossing_level))), spectra_(plan, targets),
          windows_(spectra_.active() ? plan.gates.size() : 0) {
        follows_ = std::any_of(plan.gates.begin(), plan.gates.end(),
                               [](const sample_gate& g) { return g.anchor == gate_anchor::interface; });
    }

    /// `ahead`: a row some rows further on (or null), whose samples at the places
    /// this row reads are fetched into the cache meanwhile.  Rows lie far apart
    /// and gates read a few short runs of each, so no hardware prefetcher sees
    /// the pattern; neighbouring signals have their echoes at nearly the same places.
    void run(const std::int8_t* x, std::size_t row, const std::int8_t* ahead) {
        ahead_ = ahead;
        const std::size_t len = plan_.signal_length;
        // Windows on the interface start from the sample z-gating would cut at;
        // times are measured from the crossing between it and the sample before.
        double interface = nan_value;
        std::int64_t interface_sample = 0;
        if (follows_ && len) {
            const std::size_t j = first_reaching(x, len, interface_level_);
            prefetch(0, std::min(len, j + 64));
            if (j < len) {
                interface = crossing_position(x, j, 0, plan_.interface_level);
                interface_sample = static_cast<std::int64_t>(j);
            }
        }
        const std::int64_t origin = plan_.first_sample.empty() ? 0 : -std::int64_t{plan_.first_sample[row]};
        for (std::size_t g = 0; g < plan_.gates.size(); ++g) {
            const sample_gate& gate = plan_.gates[g];
            double anchor = static_cast<double>(origin);
            std::int64_t at = origin;
            if (gate.anchor == gate_anchor::interface) {
                anchor = interface;
                at = interface_sample;
            } else if (gate.anchor == gate_anchor::gate) {
                // The nearest sample to the peak (any value while the peak is undefined).
                anchor = results_[gate.anchor_gate].position;
                at = std::isnan(anchor) ? 0 : static_cast<std::int64_t>(std::rint(anchor));
            }
            measure(x, gate, needs_[g], anchor, at, results_[g]);
            results_[g].from_origin = gate.anchor == gate_anchor::origin;
        }
        for (std::size_t m = 0; m < plan_.maps.size(); ++m) store(plan_.maps[m], targets_[m], row);
        if (spectra_.active()) {
            for (std::size_t g = 0; g < results_.size(); ++g) windows_[g] = results_[g].window;
            spectra_.add(row, windows_);
        }
    }

    /// Stores what is still pending of the rows run (the spectral maps go in batches).
    void finish() { spectra_.flush(); }

private:
    /// The gate's window starts `gate.begin` samples after sample `at`; times are
    /// measured from position `anchor` (NaN: the gate is undefined in this row).
    void measure(const std::int8_t* x, const sample_gate& gate, gate_needs needs, double anchor, std::int64_t at,
                 gate_result& r) {
        r = gate_result{};
        if (std::isnan(anchor)) return;
        r.anchor = anchor;
        const auto len = static_cast<std::int64_t>(plan_.signal_length);
        // Anchors lie within the int32 start offsets or the row, and gate bounds are
        // limited when the plan is built, so these sums cannot overflow.
        const std::int64_t k0 = std::clamp<std::int64_t>(at + gate.begin, 0, len);
        const std::int64_t k1 = std::clamp<std::int64_t>(at + gate.end, 0, len);
        if (k0 >= k1) return;  // the gate lies outside the signal
        prefetch(static_cast<std::size_t>(k0), static_cast<std::size_t>(k1));
        const auto first = static_cast<std::size_t>(k0), n = static_cast<std::size_t>(k1 - k0);
        r.window = {x + first, n};
        r.magnitude = window_magnitude(x + first, n);
        // The peak is the first sample of largest magnitude; a crossing of a lower
        // level comes no later, so both searches together read the gate at most once.
        std::size_t k = first;
        if (needs.crossing && crossing_level_ <= r.magnitude) {
            k = first + first_reaching(x + first, n, crossing_level_);
            r.crossing = crossing_position(x, k, first, plan_.crossing_level);
        }
        if (!needs.peak || r.magnitude == 0) return;  // a silent gate has no peak
        k += first_reaching(x + k, static_cast<std::size_t>(k1) - k, r.magnitude);
        r.peak = x[k];
        r.position = peak_position(x, plan_.signal_length, k);
    }

    void prefetch(std::size_t begin, std::size_t end) const {
        if (!ahead_) return;
        constexpr std::size_t line = 64;
        for (std::size_t p = begin & ~(line - 1); p < end; p += line) __builtin_prefetch(ahead_ + p);
    }

    /// A position as a time: from the anchor, plus the time origin for gates
    /// placed on the common time axis.
    double time_of(const gate_result& r, double position) const {
        const double t = (position - r.anchor) * plan_.sample_ns;
        return r.from_origin ? t + plan_.origin_ns : t;
    }

    void store(const gate_map_request& m, const gate_map_target& out, std::size_t row) const {
        const gate_result& r = results_[m.gate];
        const bool has_samples = r.magnitude >= 0;
        switch (m.quantity) {
            case gate_quantity::amplitude:
                out.values[row] = has_samples ? static_cast<float>(r.magnitude) : nan_f;
                return;
            case gate_quantity::peak:
                out.values[row] = has_samples ? static_cast<float>(r.peak) : nan_f;
                return;
            case gate_quantity::polarity:
                out.signs[row] = static_cast<std::int8_t>((r.peak > 0) - (r.peak < 0));
                return;
            case gate_quantity::tof:
                out.values[row] = static_cast<float>(time_of(r, r.position));
                return;
            case gate_quantity::crossing:
                out.values[row] = static_cast<float>(time_of(r, r.crossing));
                return;
            case gate_quantity::thickness: {
                const double dt = (results_[m.other].position - r.position) * plan_.sample_ns;
                out.values[row] = static_cast<float>(dt * plan_.thickness_per_ns);
                return;
            }
            case gate_quantity::peak_frequency:
            case gate_quantity::centroid_frequency:
            case gate_quantity::band_energy: return;  // by spectra_, a batch of rows at a time
        }
    }

    const gate_plan& plan_;
    std::span<const gate_map_target> targets_;
    std::vector<gate_needs> needs_;
    std::vector<gate_result> results_;
    int interface_level_, crossing_level_;
    bool follows_ = false;
    const std::int8_t* ahead_ = nullptr;
    gate_spectra spectra_;
    std::vector<gated_window> windows_;
};

/// How many rows ahead the kernel fetches: enough to cover a memory access
/// while a few rows are measured.
constexpr std::size_t prefetch_rows = 8;
// One-core cost of the gate kernel per sample of a row (ns), which sizes the loop's team.
constexpr double gate_ns_per_sample = 0.3;

}  // namespace

// Gates are short (tens of samples), so the search goes 16 samples at a time.
std::size_t first_reaching(const std::int8_t* x, std::size_t n, int level) {
    if (level <= 0) return 0;
    if (level > 128) return n;
    constexpr std::size_t block = 16;
    std::size_t j = 0;
#if defined(__SSE2__)
    // |v| >= level  <=>  v > level - 1  or  v < 1 - level (level 128: only -128).
    const __m128i above = _mm_set1_epi8(static_cast<char>(level - 1));
    const __m128i below = _mm_set1_epi8(static_cast<char>(1 - level));
    const auto hits = [&](std::size_t at) {
        __m128i v;
        std::memcpy(&v, x + at, sizeof v);
        return static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpgt_epi8(v, above), _mm_cmpgt_epi8(below, v))));
    };
    for (; j + block <= n; j += block)
        if (const unsigned m = hits(j)) return j + static_cast<std::size_t>(__builtin_ctz(m));
    if (n >= block) {
        // The last, overlapping block: no sample before j reaches the level.
        const unsigned m = hits(n - block) >> (j - (n - block));
        return m ? j + static_cast<std::size_t>(__builtin_ctz(m)) : n;
    }
#endif
    for (; j < n; ++j) {
        const int v = x[j];
        if (v >= level || v <= -level) return j;
    }
    return n;
}

gate_quantity parse_gate_quantity(std::string_view name) {
    for (std::size_t q = 0; q < std::size(quantity_names); ++q)
        if (name == quantity_names[q]) return static_cast<gate_quantity>(q);
    throw std::invalid_argument("gate_maps: unknown quantity '" + std::string(name) +
                                "'; choose from 'amplitude', 'peak', 'polarity', 'tof', 'crossing', 'thickness', "
                                "'peak_frequency', 'centroid_frequency', 'band_energy'");
}

const char* gate_quantity_name(gate_quantity q) noexcept {
    return quantity_names[static_cast<std::size_t>(q)].data();
}

std::size_t gate_window_capacity(const sample_gate& gate, std::size_t signal_length) noexcept {
    return std::min(signal_length, static_cast<std::size_t>(gate.end - gate.begin));
}

void check_gate_plan(const gate_plan& plan) {
    const std::size_t n = plan.gates.size();
    for (std::size_t g = 0; g < n; ++g) {
        const sample_gate& gate = plan.gates[g];
        if (gate.begin >= gate.end) throw std::invalid_argument("gate_maps: gate " + std::to_string(g) + " holds no sample");
        if (gate.begin < -max_gate_offset || gate.end > max_gate_offset + 1)
            throw std::invalid_argument("gate_maps: gate " + std::to_string(g) + " lies too far from its anchor");
        if (gate.anchor == gate_anchor::gate && gate.anchor_gate >= g)
            throw std::invalid_argument("gate_maps: gate " + std::to_string(g) + " can be placed only on an earlier gate");
    }
    for (const gate_map_request& m : plan.maps) {
        if (m.gate >= n || (m.quantity == gate_quantity::thickness && m.other >= n))
            throw std::invalid_argument("gate_maps: a map names a gate that does not exist");
        const sample_gate& g = plan.gates[m.gate];
        if (is_spectral(m.quantity) &&
            (g.spectrum_length == 0 || g.spectrum_length < gate_window_capacity(g, plan.signal_length)))
            throw std::invalid_argument("gate_maps: a spectral map's transform is shorter than its gate");
    }
    if (!(plan.band_low_mhz >= 0.0 && plan.band_low_mhz <= plan.band_high_mhz && std::isfinite(plan.band_high_mhz)))
        throw std::invalid_argument("gate_maps: a band runs from 0 <= low to high >= low MHz");
    if (!plan.first_sample.empty() && plan.first_sample.size() != plan.n_rows)
        throw std::invalid_argument("gate_maps: one first sample per row is needed");
    for (const double level : {plan.interface_level, plan.crossing_level})
        if (!(level >= 0.0 && level <= 127.0)) throw std::invalid_argument("gate_maps: levels lie in [0, 127]");
}

void gate_rows(const gate_plan& plan, const array2d<std::int8_t>& block, std::size_t row0,
               std::span<const gate_map_target> targets) {
    if (block.cols() != plan.signal_length)
        throw std::invalid_argument("gate_maps: rows of " + std::to_string(block.cols()) + " samples for a plan of " +
                                    std::to_string(plan.signal_length));
    if (targets.size() != plan.maps.size())
        throw std::invalid_argument("gate_maps: one target per requested map is needed");
    if (row0 > plan.n_rows || block.rows() > plan.n_rows - row0)
        throw std::out_of_range("gate_maps: rows beyond the acquisition");
    // A reader that already runs one block per thread gets no nested team (loop_threads).
    parallel_row_ranges(block.rows(), parallel_row_threshold, row_time(block.cols(), gate_ns_per_sample), 1,
                        [&](std::size_t begin, std::size_t end) {
        row_kernel kernel(plan, targets);
        for (std::size_t r = begin; r < end; ++r)
            kernel.run(block.row(r), row0 + r, r + prefetch_rows < end ? block.row(r + prefetch_rows) : nullptr);
        kernel.finish();
    });
}

}  // namespace vekbase
