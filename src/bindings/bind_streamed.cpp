// The time-axis operations and short-time spectra of VEKScan in their streamed
// forms, registered after everything specified: the same results, but a
// deferred scan stays deferred and its file is read block by block straight
// into the result, so memory is the result plus a few blocks whatever the file's
// size.  (The specified methods load a deferred scan first.)

#include <cstddef>
#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "bindings/scan_python.hpp"
#include "scan/scan.hpp"
#include "scan/short_time.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// These raw literals are passed as the last argument of each registration below and become the
// Python docstrings, so their line breaks and double backquotes reach `help()` exactly as written.
constexpr const char* time_range_doc = R"(Return a copy truncated to the given time range in nanoseconds, streamed.

The result of ``_time_range_select``; a deferred scan stays deferred and reads
only the window's samples from its file, chunk by chunk.)";

constexpr const char* time_range_ip_doc =
    R"(Truncate the signals in place to the given time range in nanoseconds, streamed.

As ``_time_range_select_ip``; a deferred scan reads only the window's samples
and is loaded afterwards, holding them.)";

constexpr const char* zgate_doc = R"(Apply threshold-based gating and return a copy, streamed.

The result of ``_zgate_copy``; a deferred scan stays deferred and its file is
read chunk by chunk, each chunk gated as it is inflated.)";

constexpr const char* zgate_ip_doc = R"(Apply threshold-based gating in place, streamed (see ``_stream_zgate``).

A deferred scan is read chunk by chunk and is loaded afterwards, holding the
gated signals.)";

// The refusal of an unknown mode promised here comes from `parse_mode_strict` in the bound lambda,
// not from the streamed operation itself.
constexpr const char* downsample_doc = R"(Return a downsampled copy of the scan, streamed.

The result of ``_downsampled`` with the modes of ``_downsample`` (an unknown
mode is refused); a deferred scan stays deferred and its file is read chunk by
chunk, each chunk downsampled as it is inflated.)";

constexpr const char* downsample_ip_doc = R"(Downsample the signals in place by an integer ``factor``, streamed.

As ``_downsample``; a deferred scan is read chunk by chunk and is loaded
afterwards, holding the downsampled signals.)";

constexpr const char* stft_doc = R"(The result of ``_compute_stft``, streamed.

A deferred scan stays deferred: its file is read chunk by chunk, each chunk
transformed as it is inflated, so memory is the result plus a few chunks.)";

constexpr const char* psd_doc = R"(The result of ``psd``, streamed.

A deferred scan stays deferred: its file is read chunk by chunk, each chunk
transformed as it is inflated, so memory is the result plus a few chunks.)";

constexpr const char* spectrogram_doc = R"(The result of ``power_spectrogram``, streamed.

A deferred scan stays deferred: its file is read chunk by chunk, each chunk
transformed as it is inflated, so memory is the result plus a few chunks.)";

}  // namespace

// Adds the methods to a class that already exists: `VEKScan` is fetched from the module by name,
// so `bind_scan` must have run on the same `m`, or the lookup raises and the import fails. Two
// local helpers do the registering: `method` attaches one callable, and `spectra` builds on it for
// the three transforms that share parameters and a result conversion.
void bind_streamed(nb::module_& m) {
    nb::object cls = m.attr("VEKScan");
    auto method = [&](auto fn, const char* name, auto... extra) {
        // Does by hand what `nb::class_::def` would do, since only a plain object for the class is
        // held here. The scope makes the function an attribute of the class, and `is_method` makes
        // the first C++ parameter `self`, so the `_a` annotations in `extra` name only the
        // parameters after it. No call guard is given, so each lambda starts with the interpreter
        // lock held.
        nb::cpp_function_def(fn, nb::scope(cls), nb::name(name), nb::is_method(), extra...);
    };
    method([](const vek_scan& s, double t0, double t1) { return s.streamed_time_range_select(t0, t1); },
           "_stream_time_range_select", "start_time"_a, "end_time"_a, time_range_doc);
    // The in-place forms take the scan by non-const reference and their lambdas return nothing, so
    // Python receives None rather than the changed scan.
    method([](vek_scan& s, double t0, double t1) { s.streamed_time_range_select_ip(t0, t1); },
           "_stream_time_range_select_ip", "start_time"_a, "end_time"_a, time_range_ip_doc);
    // Only this copying form has defaults: a bare `_stream_zgate()` runs with threshold 0.2 and
    // length 2000, while `_stream_zgate_ip` requires both values.
    method([](const vek_scan& s, double threshold, std::int64_t length) { return s.streamed_zgate(threshold, length); },
           "_stream_zgate", "threshold"_a = 0.2, "length"_a = 2000, zgate_doc);
    method([](vek_scan& s, double threshold, std::int64_t length) { s.streamed_zgate_ip(threshold, length); },
           "_stream_zgate_ip", "threshold"_a, "length"_a, zgate_ip_doc);
    // The mode text is parsed while the arguments are being evaluated, so a refused mode raises
    // before any streaming starts. `factor` is unsigned, so a negative Python int fails conversion
    // and never reaches the lambda.
    method([](const vek_scan& s, std::uint64_t factor,
              const std::string& mode) { return s.streamed_downsample(factor, parse_mode_strict(mode)); },
           "_stream_downsample", "factor"_a, "mode"_a = "decimate", downsample_doc);
    // Parsing the mode before the call matters more here: a refused mode leaves the scan as it
    // was.
    method([](vek_scan& s, std::uint64_t factor,
              const std::string& mode) { s.streamed_downsample_ip(factor, parse_mode_strict(mode)); },
           "_stream_downsample_ip", "factor"_a, "mode"_a = "decimate", downsample_ip_doc);
    // Each takes (nperseg=256, noverlap=128) and returns the arrays its specified twin returns.
    auto spectra = [&](auto compute, const char* name, const char* signature, const char* doc) {
        // `compute` is captured by value because the bound lambda outlives this function. The
        // explicit `nb::sig` text replaces the generated signature and spells out the array types
        // of the tuple; it is only text, so its 256 and 128 must be kept equal to the `_a`
        // defaults, which are the values actually used.
        method([compute](const vek_scan& s, std::size_t nperseg,
                         std::size_t noverlap) { return spectra_tuple(compute(s, nperseg, noverlap)); },
               name, "nperseg"_a = 256, "noverlap"_a = 128, nb::sig(signature), doc);
    };
    // The third array is complex here, unlike the power spectrogram's, whose third array is
    // float32.
    spectra(streamed_stft, "_stream_stft",
            "def _stream_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
            "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
            "numpy.typing.NDArray[numpy.complex64]]",
            stft_doc);
    // The one transform of the three whose declared result is a pair of arrays.
    spectra(streamed_welch_psd, "_stream_psd",
            "def _stream_psd(self, nperseg: int = 256, noverlap: int = 128) -> "
            "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]",
            psd_doc);
    spectra(streamed_spectrogram_psd, "_stream_power_spectrogram",
            "def _stream_power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
            "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
            "numpy.typing.NDArray[numpy.float32]]",
            spectrogram_doc);
}

}  // namespace vekbase::bindings
