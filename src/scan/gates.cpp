// Gate maps of a scan: the users' gates in ns become a sample plan checked once
// (before any sample is read, so bad arguments never load a deferred scan), then
// the kernel runs over all rows into maps allocated once.

#include "scan/gates.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vekbase {
namespace {

// Numbers in messages read as printf's "%f" does (std::to_string's format).

std::string gate_name(std::size_t g) { return "gate_maps: gate " + std::to_string(g); }

/// Levels are fractions of full scale as in z-gating (a magnitude of threshold * 127).
double level_of(double ratio, const char* name) {
    if (!(ratio >= 0.0 && ratio <= 1.0))
        throw std::invalid_argument(std::string("gate_maps: ") + name +
                                    " must be between 0.0 and 1.0 (a fraction of full scale, 127)");
    return ratio * 127.0;
}

std::size_t gate_index(std::int64_t index, std::size_t n, const std::string& who) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= n)
        throw std::out_of_range(who + " gate " + std::to_string(index) + ", which does not exist (gates 0 to " +
                                std::to_string(n - 1) + ")");
    return static_cast<std::size_t>(index);
}

/// A bound as a whole number of samples, limited to far beyond any signal (the
/// kernel refuses larger offsets).
std::int64_t limited(double samples) {
    const auto m = static_cast<double>(max_gate_offset);
    return static_cast<std::int64_t>(std::clamp(samples, -m, m));
}

/// Transform points of gate g's spectral maps: the users' length, or a power of
/// two fine enough that the spectra's peaks are well resolved.
std::size_t spectrum_points(const gate_plan& plan, std::size_t g, const gate_map_settings& settings) {
    const std::size_t samples = gate_window_capacity(plan.gates[g], plan.signal_length);
    if (!settings.spectrum_length)
        return std::max(samples, std::bit_ceil(std::clamp(4 * samples, default_spectrum_points, max_spectrum_points)));
    const std::int64_t n = *settings.spectrum_length;
    if (n < 1 || static_cast<std::uint64_t>(n) > max_spectrum_points)
        throw std::invalid_argument("gate_maps: a spectrum's transform takes 1 to " +
                                    std::to_string(max_spectrum_points) + " points, not " + std::to_string(n));
    if (static_cast<std::size_t>(n) < samples)
        throw std::invalid_argument("gate_maps: a transform of " + std::to_string(n) + " points is shorter than gate " +
                                    std::to_string(g) + "'s window of " + std::to_string(samples) + " samples");
    return static_cast<std::size_t>(n);
}

}  // namespace

gate_anchor parse_gate_reference(std::string_view name, std::size_t gate) {
    if (name == "tzero") return gate_anchor::origin;
    if (name == "interface") return gate_anchor::interface;
    throw std::invalid_argument(gate_name(gate) + " has the reference '" + std::string(name) +
                                "'; a reference is 'tzero', 'interface' or the index of an earlier gate");
}

gate_plan plan_gate_maps(const vek_header& header, const start_list& starts, std::span<const gate_definition> gates,
                         std::span<const gate_map_query> maps, const gate_map_settings& settings) {
    if (gates.empty()) throw std::invalid_argument("gate_maps: no gates given; a gate is (start_ns, end_ns, reference)");
    const double fs = header.samplerate;
    if (!(fs > 0.0 && std::isfinite(fs)))
        throw std::invalid_argument("gate_maps: the header's samplerate must be a positive number of MHz, got " +
                                    std::to_string(fs));
    if (header.nlines < 0 || header.scanspline < 0 || header.scanlen < 0)
        throw std::invalid_argument("gate_maps: the header's nlines, scanspline and scanlen must not be negative");

    gate_plan plan;
    plan.n_rows = array2d<float>::element_count(static_cast<std::size_t>(header.nlines),
                                                static_cast<std::size_t>(header.scanspline));
    plan.signal_length = static_cast<std::size_t>(header.scanlen);
    plan.sample_ns = 1000.0 / fs;
    plan.origin_ns = static_cast<double>(header.tzero);
    plan.interface_level = level_of(settings.follow, "follow");
    plan.crossing_level = level_of(settings.threshold, "threshold");
    if (settings.velocity) {
        const double v = *settings.velocity;
        if (!(v > 0.0 && std::isfinite(v)))
            throw std::invalid_argument("gate_maps: velocity must be a positive speed of sound in m/s, got " +
                                        std::to_string(v));
        // (ns * m/s) = 1e-9 m = 1e-3 um; the sound travels the thickness twice.
        plan.thickness_per_ns = v * 1e-3 / 2.0;
    }

    const double spn = fs * 0.001;
    bool on_origin = false;
    for (std::size_t g = 0; g < gates.size(); ++g) {
        const gate_definition& d = gates[g];
        if (!std::isfinite(d.start_ns) || !std::isfinite(d.end_ns))
            throw std::invalid_argument(gate_name(g) + " bounds must be finite numbers of ns");
        if (!(d.start_ns < d.end_ns))
            throw std::invalid_argument(gate_name(g) + " [" + std::to_string(d.start_ns) + ", " + std::to_string(d.end_ns) +
                                        "] ns is empty or reversed; a gate needs start_ns < end_ns");
        sample_gate s;
        s.anchor = d.anchor;
        // Gates on the time axis are rounded as a time window of the scan is; the
        // others are a fixed number of samples from their reference.
        const double base = d.anchor == gate_anchor::origin ? plan.origin_ns : 0.0;
        const double begin = std::rint((d.start_ns - base) * spn), end = std::rint((d.end_ns - base) * spn);
        if (!(begin < end))
            throw std::invalid_argument(gate_name(g) + " [" + std::to_string(d.start_ns) + ", " + std::to_string(d.end_ns) +
                                        "] ns holds no sample at " + std::to_string(fs) + " MHz (" +
                                        std::to_string(plan.sample_ns) + " ns per sample)");
        // A gate far beyond the signal stays one of at least a sample.
        s.begin = limited(begin);
        s.end = std::max(limited(end), s.begin + 1);
        if (d.anchor == gate_anchor::gate) {
            s.anchor_gate = gate_index(d.anchor_gate, gates.size(), gate_name(g) + " is placed on");
            if (s.anchor_gate >= g)
                throw std::invalid_argument(gate_name(g) + " is placed on gate " + std::to_string(s.anchor_gate) +
                                            "; a gate can be placed only on an earlier gate");
        }
        on_origin = on_origin || d.anchor == gate_anchor::origin;
        plan.gates.push_back(s);
    }

    for (const gate_map_query& q : maps) {
        const std::string who = std::string("gate_maps: the '") + gate_quantity_name(q.quantity) + "' map names";
        gate_map_request r;
        r.quantity = q.quantity;
        r.gate = gate_index(q.gate, gates.size(), who);
        if (q.quantity == gate_quantity::thickness) {
            if (!q.other)
                throw std::invalid_argument("gate_maps: a thickness map needs two gates, as ('thickness', first, second)");
            if (!settings.velocity) throw std::invalid_argument("gate_maps: a thickness map needs a velocity in m/s");
            r.other = gate_index(*q.other, gates.size(), who);
        } else if (q.other) {
            throw std::invalid_argument(std::string("gate_maps: the '") + gate_quantity_name(q.quantity) +
                                        "' map takes one gate; only 'thickness' takes two");
        }
        if (q.quantity == gate_quantity::band_energy && !settings.band)
            throw std::invalid_argument("gate_maps: a 'band_energy' map needs a band (low, high) in MHz");
        if (is_spectral(q.quantity)) plan.gates[r.gate].spectrum_length = spectrum_points(plan, r.gate, settings);
        plan.maps.push_back(r);
    }
    if (settings.band) {
        const auto [low, high] = *settings.band;
        if (!(std::isfinite(low) && std::isfinite(high) && low >= 0.0 && low < high))
            throw std::invalid_argument("gate_maps: a band runs from low to high MHz with 0 <= low < high, got (" +
                                        std::to_string(low) + ", " + std::to_string(high) + ")");
        plan.band_low_mhz = low;
        plan.band_high_mhz = high;
    }

    // Start indices place signals on the common time axis; only gates on it use them.
    if (on_origin && starts) {
        check_per_signal(starts->size(), plan.n_rows, "The start index list");
        plan.first_sample.resize(plan.n_rows);
        std::transform(starts->begin(), starts->end(), plan.first_sample.begin(),
                       [](std::int32_t s) { return std::max(s, std::int32_t{0}); });
    }
    check_gate_plan(plan);
    return plan;
}

std::vector<gate_map> allocate_gate_maps(const gate_plan& plan, const vek_header& header) {
    const auto lines = static_cast<std::size_t>(header.nlines), cols = static_cast<std::size_t>(header.scanspline);
    std::vector<gate_map> out;
    out.reserve(plan.maps.size());
    for (const gate_map_request& r : plan.maps) {
        gate_map m;
        m.quantity = r.quantity;
        if (r.quantity == gate_quantity::polarity)
            m.signs = array2d<std::int8_t>(lines, cols, init::none);
        else
            m.values = array2d<float>(lines, cols, init::none);
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<gate_map_target> gate_map_targets(std::vector<gate_map>& maps) {
    std::vector<gate_map_target> targets(maps.size());
    for (std::size_t m = 0; m < maps.size(); ++m) {
        targets[m].values = maps[m].values.mutable_data();
        targets[m].signs = maps[m].signs.mutable_data();
    }
    return targets;
}

std::vector<gate_map> gate_maps(const vek_scan& scan, std::span<const gate_definition> gates,
                                std::span<const gate_map_query> maps, const gate_map_settings& settings) {
    const gate_plan plan = plan_gate_maps(scan.header, scan.starts, gates, maps, settings);
    if (scan.loaded()) {
        scan.check_grid();
        std::vector<gate_map> out = allocate_gate_maps(plan, scan.header);
        const std::vector<gate_map_target> targets = gate_map_targets(out);
        gate_rows(plan, scan.data, 0, targets);
        return out;
    }
    // A deferred scan stays deferred: its file is read block by block, each block
    // fed to the kernel on the thread that inflated it, into maps allocated once.
    scan.check_layout();
    const std::size_t rows = scan.source->rows(), len = scan.source->cols();
    std::vector<gate_map> out = allocate_gate_maps(plan, scan.header);
    const std::vector<gate_map_target> targets = gate_map_targets(out);
    if (rows == 0 || len == 0) {
        gate_rows(plan, array2d<std::int8_t>::view(nullptr, rows, len), 0, targets);
        return out;
    }
    row_sink<std::int8_t> sink;
    sink.deliver = [&](std::size_t first, std::size_t count, const std::int8_t* block, std::size_t) {
        // All samples are read, so the rows of a block lie `len` apart.
        gate_rows(plan, array2d<std::int8_t>::view(block, count, len), first, targets);
    };
    const row_run all{0, rows};
    scan.source->read_rows({&all, 1}, 0, len, sink);
    return out;
}

}  // namespace vekbase
