// Gate maps as a method of VEKScan, added to the class after every specified
// registration: they work on the scan's own matrix, header and start indices and
// load a deferred scan as image() does, so a method is where users look for them.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "scan/gates.hpp"
#include "scan/scan.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using gate_arg = std::tuple<double, double, std::variant<std::int64_t, std::string>>;
using map_arg = std::variant<std::tuple<std::string, std::int64_t>, std::tuple<std::string, std::int64_t, std::int64_t>>;

constexpr const char* gate_maps_doc = R"(Gate maps: per A-scan and gate, the peak, its sign and time, in one pass.

Parameters
----------
gates : sequence of (start_ns, end_ns, reference)
    Time windows holding the samples from ``start_ns`` (inclusive) to ``end_ns``
    (exclusive) after their reference, rounded to whole samples.  The reference
    is 'tzero' (the scan's sample clock: sample k of A-scan i at tzero + (s_i +
    k) * 1000 / samplerate ns, s_i its start index if above 0, as
    ``_time_range_select`` takes times), 'interface' (each A-scan's interface
    crossing: windows start from the first sample whose magnitude reaches
    ``follow * 127``, where z-gating cuts; times count from the crossing
    interpolated between it and the sample before) or the index of an earlier
    gate (windows from the sample nearest its refined peak, times from the
    peak).  Gates reaching past an A-scan are clipped to it.
maps : sequence of (quantity, gate) or ('thickness', first, second)
    'amplitude': largest magnitude in the gate; 'peak': the signed sample of
    largest magnitude (the first if several); 'polarity': its sign (+1, -1, 0
    for a silent gate), int8; 'tof': time of the peak in ns, refined by a
    parabola through the peak and its neighbours (a run of equal samples, an
    echo clipped at full scale, by where its flanks reach that value), from the
    reference ('tzero': a time on the scan's axis); 'crossing': time in ns at
    which the magnitude first reaches ``threshold * 127`` in the gate, linearly
    interpolated, from the reference; 'thickness': time from the first gate's
    peak to the second's times ``velocity`` / 2, in micrometres.  Spectral
    quantities of the gate's window (its samples as they are, zero-padded to
    the transform length, real FFT): 'peak_frequency': in MHz, the first bin
    of largest magnitude refined by the vertex of the parabola through it and
    its neighbours; 'centroid_frequency': in MHz, the mean frequency weighted
    by the one-sided energy spectrum (|X_k|^2, doubled but at 0 and Nyquist);
    'band_energy': that spectrum's sum over the bins in ``band``, divided by
    the transform length (over all bins: the window's sum of squares).
follow : float
    Interface level as a fraction of full scale (127), as in z-gating.
threshold : float
    Crossing level as a fraction of full scale (127).
velocity : float, optional
    Speed of sound in m/s; required by 'thickness'.
band : (float, float), optional
    (low, high) MHz, inclusive; required by 'band_energy'.
spectrum_length : int, optional
    Points of the spectral maps' transforms (at least a gate's samples); by
    default per gate the smallest power of two at least four times the samples
    its window holds, and at least 256.

Returns
-------
list of numpy.ndarray
    One (nlines, cols) map per entry of ``maps``, in that order: float32, NaN
    where the quantity is undefined (no interface crossing, a gate outside the
    A-scan or on an undefined gate, a silent gate's tof, no crossing); int8 for
    'polarity' (0 where undefined); a silent window has no peak or centroid
    frequency (NaN) and a band energy of 0.)";

// Translates the Python tuples into the gate and query structures, lets `gate_maps` do all the
// computing in one call, and wraps each result as a NumPy array. Gates and maps keep their
// positions throughout, because gates are referred to by index and the caller matches results to
// requests by order.
nb::list gate_maps_method(const vek_scan& scan, const std::vector<gate_arg>& gates, const std::vector<map_arg>& maps,
                          double follow, double threshold, std::optional<double> velocity,
                          std::optional<std::tuple<double, double>> band, std::optional<std::int64_t> spectrum_length) {
    // defs[g] describes gates[g], so an index written by the caller means the same gate in both
    // lists.
    std::vector<gate_definition> defs(gates.size());
    for (std::size_t g = 0; g < gates.size(); ++g) {
        const auto& [start, end, reference] = gates[g];
        defs[g].start_ns = start;
        defs[g].end_ns = end;
        // An integer reference anchors the gate to another gate, a string names one of the fixed
        // references. With gates [(0, 50, 'interface'), (100, 200, 0)] the second gate gets the
        // anchor kind `gate` and anchor_gate 0. The index is handed on signed and as given.
        if (const auto* index = std::get_if<std::int64_t>(&reference)) {
            defs[g].anchor = gate_anchor::gate;
            defs[g].anchor_gate = *index;
        } else {
            defs[g].anchor = parse_gate_reference(std::get<std::string>(reference), g);
        }
    }
    std::vector<gate_map_query> queries(maps.size());
    for (std::size_t m = 0; m < maps.size(); ++m) {
        // The alternatives are told apart by tuple length, not by the quantity's name: ('tof', 2)
        // arrives as the first and sets only `gate`, leaving `other` at its default, while
        // ('thickness', 0, 1) arrives as the second and sets gate 0 and other 1.
        if (const auto* one = std::get_if<0>(&maps[m])) {
            queries[m].quantity = parse_gate_quantity(std::get<0>(*one));
            queries[m].gate = std::get<1>(*one);
        } else {
            const auto& two = std::get<1>(maps[m]);
            queries[m].quantity = parse_gate_quantity(std::get<0>(two));
            queries[m].gate = std::get<1>(two);
            queries[m].other = std::get<2>(two);
        }
    }
    // Filled by position, so the order must match the fields of `gate_map_settings`. The band
    // starts out empty because it arrives as a tuple and is stored as a pair, which the next line
    // converts when one was given.
    gate_map_settings settings{follow, threshold, velocity, std::nullopt, spectrum_length};
    if (band) settings.band = std::pair{std::get<0>(*band), std::get<1>(*band)};
    // The interpreter lock is not released here, so other Python threads wait unless `gate_maps`
    // itself lets them run.
    std::vector<gate_map> computed = gate_maps(scan, defs, queries, settings);
    nb::list out;
    for (gate_map& m : computed) {
        // A map carries its result in one of two members: `signs` (int8) for polarity, `values`
        // (float32) for the other quantities. Reading the wrong member would return an array that
        // was not filled for this quantity. The storage is moved out, so `computed` must not be
        // used after this loop.
        if (m.quantity == gate_quantity::polarity)
            out.append(nb::cast(fresh_array(std::move(m.signs))));
        else
            out.append(nb::cast(fresh_array(std::move(m.values))));
    }
    return out;
}

}  // namespace

// The class must be registered before this runs, since `VEKScan` is looked up by name in the
// module.
void bind_gates(nb::module_& m) {
    nb::object cls = m.attr("VEKScan");
    // Attaches a free function to a class that is already defined, by giving the class as scope
    // and marking the function as a method. The scan is then `self` and gets no argument name, so
    // the names listed start with `gates`. The default levels are fractions of 127: follow 0.2 is
    // 25.4, first reached by a sample of magnitude 26, and threshold 0.5 is 63.5, first reached by
    // 64.
    nb::cpp_function_def(
        &gate_maps_method, nb::scope(cls), nb::name("_gate_maps"), nb::is_method(), "gates"_a, "maps"_a,
        "follow"_a = 0.2, "threshold"_a = 0.5, "velocity"_a.none() = nb::none(), "band"_a.none() = nb::none(),
        "spectrum_length"_a.none() = nb::none(),
        nb::sig("def _gate_maps(self, gates: collections.abc.Sequence[tuple[float, float, int | str]], "
                "maps: collections.abc.Sequence[tuple[str, int] | tuple[str, int, int]], follow: float = 0.2, "
                "threshold: float = 0.5, velocity: float | None = None, band: tuple[float, float] | None = None, "
                "spectrum_length: int | None = None) -> "
                "list[numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.int8]]"),
        gate_maps_doc);
}

}  // namespace vekbase::bindings
