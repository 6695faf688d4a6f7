/*
 * Exposes vek_header to Python as VEKHeader, with constructors, attributes, JSON output, a time
 * axis, copying, hashing and equality. The scalar and text attributes read and write the C++
 * members directly, whereas extra is converted between a Python object and extra_map on every
 * access, by the same extra_from_python that serves the constructor. json_str and __str__ share
 * one function, so their text is the same. Apart from the time axis, which leaves as a fresh
 * array, values cross by ordinary conversion.
 */
#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "bindings/header_python.hpp"
#include "header/header.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* class_doc = R"(Metadata describing a VEK acquisition: grid geometry, sampling, timing and acquisition settings.

Attributes
----------
scanspline : int
    Number of A-scans per grid line (grid columns).
nlines : int
    Number of grid lines (grid rows).
interpolated : bool
    Whether the acquisition was interpolated.
scanlen : int
    Length of each A-scan in samples.
samplerate : float
    Sampling rate in MHz.
tzero : int
    Time origin in nanoseconds.
quality : bool
    True for high acquisition quality, False for low quality.
resolution : float
    Lateral resolution in micrometres per pixel.
mode : str
    Scan mode, by convention 'echo', 'through' or ''.
transducer_in : str
    Description of the input transducer.
transducer_through : str
    Description of the through transducer.
cellid : str
    Identifier of the scanned cell.
downsample_factor : int
    Factor by which the acquisition was downsampled.
extra : dict
    Additional metadata: int, float, bool or str values; lists and dicts are
    kept as compact JSON text and read back decoded.)";

constexpr const char* init_doc = R"(Create a VEK header.

Parameters
----------
scanspline : int
    Number of A-scans per grid line (grid columns).
nlines : int
    Number of grid lines (grid rows).
scanlen : int
    Length of each A-scan in samples.
samplerate : float
    Sampling rate in MHz.
tzero : int
    Time origin in nanoseconds.
resolution : float
    Lateral resolution in micrometres per pixel.
interpolated : bool
    Whether the acquisition was interpolated.
quality : bool
    True for high acquisition quality, False for low quality.
mode : str
    Acquisition mode, 'echo', 'through' or ''.
transducer_in : str
    Description of the input transducer.
transducer_through : str
    Description of the through transducer.
cellid : str
    Identifier of the scanned cell.
downsample_factor : int
    Factor by which the acquisition was downsampled.
extra : dict or None
    Additional metadata, key to value.)";

constexpr const char* time_doc = R"(Time axis in ns for samples ``start``..``end``.

Parameters
----------
start : int
    First sample index, inclusive.
end : int
    Last sample index, exclusive; -1 means the full scan length.

Returns
-------
numpy.ndarray
    Linearly spaced times in ns (float64).)";

}  // namespace

// Registers the class in one chain. Since the extra getter converts the stored map anew on each
// read, changes are made by assigning a complete value through the setter, which replaces the old
// map as a whole.
void bind_header(nb::module_& m) {
    // The two constructors do not compete: the full one has six arguments without defaults, from
    // scanspline to resolution, so VEKHeader() can only match the empty one.
    nb::class_<vek_header>(m, "VEKHeader", class_doc)
        .def(nb::init<>())
        .def(
            "__init__",
            [](vek_header* self, std::int64_t scanspline, std::int64_t nlines, std::int64_t scanlen,
               double samplerate, std::int64_t tzero, double resolution, bool interpolated, bool quality,
               std::string mode, std::string transducer_in, std::string transducer_through,
               std::string cellid, std::int64_t downsample_factor, nb::handle extra) {
                // extra comes in as an untyped handle so that the default None and a dict take the
                // same path. Converting it before the header is built means that a value whose
                // conversion throws leaves no half-made object behind in self.
                extra_map map = extra_from_python(extra);
                // Builds the header in the memory nanobind has allocated for it. The arguments are
                // passed by position, and scanspline, nlines and scanlen are all 64-bit integers,
                // so a changed order would compile but exchange grid and sample sizes. Strings and
                // map are moved, as the lambda owns its copies.
                new (self) vek_header(scanspline, nlines, scanlen, samplerate, tzero, resolution,
                                      interpolated, quality, std::move(mode), std::move(transducer_in),
                                      std::move(transducer_through), std::move(cellid),
                                      downsample_factor, std::move(map));
            },
            "scanspline"_a, "nlines"_a, "scanlen"_a, "samplerate"_a, "tzero"_a, "resolution"_a,
            "interpolated"_a = false, "quality"_a = true, "mode"_a = "", "transducer_in"_a = "",
            "transducer_through"_a = "", "cellid"_a = "", "downsample_factor"_a = 1,
            "extra"_a = nb::none(), init_doc)
        .def_rw("scanspline", &vek_header::scanspline, "Scans per line (grid columns).")
        .def_rw("nlines", &vek_header::nlines, "Number of lines (grid rows).")
        .def_rw("interpolated", &vek_header::interpolated, "Whether the acquisition was interpolated.")
        .def_rw("scanlen", &vek_header::scanlen, "Samples per A-scan.")
        .def_rw("samplerate", &vek_header::samplerate, "Sampling rate in MHz.")
        .def_rw("tzero", &vek_header::tzero, "Time origin in ns.")
        .def_rw("quality", &vek_header::quality, "Quality flag of the acquisition.")
        .def_rw("resolution", &vek_header::resolution, "Lateral resolution in um per pixel.")
        .def_rw("mode", &vek_header::mode, "Acquisition mode.")
        .def_rw("transducer_in", &vek_header::transducer_in, "Input transducer.")
        .def_rw("transducer_through", &vek_header::transducer_through, "Through transducer.")
        .def_rw("cellid", &vek_header::cellid, "Cell identifier.")
        .def_rw("downsample_factor", &vek_header::downsample_factor,
                "Downsampling factor applied to the acquisition.")
        .def_prop_rw(
            "extra", [](const vek_header& h) { return extra_to_python(h.extra); },
            [](vek_header& h, nb::handle value) { h.extra = extra_from_python(value); },
            nb::for_getter(nb::sig("def extra(self) -> object")),
            nb::for_setter(nb::arg("value").none()),
            nb::for_setter(nb::sig("def extra(self, value: object, /) -> None")),
            "Additional metadata as a dict.")
        .def("to_json", &header_to_dict, nb::sig("def to_json(self) -> dict[str, object]"),
             "Serialize the header to a JSON-compatible dict.")
        .def("json_str", &header_json_text, "Serialize the header to a JSON string.")
        .def(
            "time",
            [](const vek_header& h, std::int64_t start, std::int64_t end) {
                // Both bounds are signed so that the default end of -1 can be passed through
                // unchanged; time_axis turns it into the scan length. The resulting buffer is
                // moved into the array, which then owns it independently of the header.
                return fresh_array(h.time_axis(start, end));
            },
            "start"_a = 0, "end"_a = -1,
            nb::sig("def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"),
            time_doc)
        .def("copy", [](const vek_header& h) { return vek_header(h); }, "Return a copy of the header.")
        .def("__str__", &header_json_text, "JSON string representation of the header.")
        .def("__hash__", &vek_header::header_hash, "Stable hash of the header.")
        .def(
            "__eq__",
            [](const vek_header& self, nb::handle other) {
                // Starts as null because a successful cast does not by itself prove that a header
                // was found: None also casts to a pointer, and gives null.
                vek_header* rhs = nullptr;
                // The order of the tests matters: first the type, then null, and only then the
                // dereference. Comparing a header with 5 stops at the first test and comparing it
                // with None at the second, so both give False and raise no TypeError.
                return nb::try_cast<vek_header*>(other, rhs) && rhs && self == *rhs;
            },
            "other"_a.none(), nb::sig("def __eq__(self, other: object) -> bool"),
            "Compare two headers for equality.");
}

}  // namespace vekbase::bindings
