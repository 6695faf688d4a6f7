/*
 * Registers VEKScan, the Python class around a grid of int8 signals with its header, labels and
 * optional starts. The bindings turn Python arguments into the types of scan/scan.hpp, call the
 * scan and wrap what comes back: memory the scan still uses goes out through view_array together
 * with its owner, and newly computed results are moved into fresh_array. Samples may still be on
 * disk after a load with mmap, so the paths that hand out views of signals load them before taking
 * a pointer. bind_parts looks this class up by name to add methods, so it has to run after
 * bind_scan.
 */
#include <complex>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "bindings/labels_python.hpp"
#include "bindings/scan_python.hpp"
#include "bindings/sequences.hpp"
#include "scan/scan.hpp"
#include "scan/short_time.hpp"
#include "storage/scan_file.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* class_doc =
    R"(A single VEK acquisition: a rectangular grid of int8 A-scans together with its header, labels and optional per-scan start indices.

``data`` is a zero-copy NumPy view of the scan's buffer with shape
(nlines * cols, scanlen); the A-scan of grid line ``l`` and column ``c`` is row
``l * cols + c``.

Attributes
----------
data : numpy.ndarray
    int8 signal matrix (nlines * cols, scanlen), a view of the scan's buffer.
header : VEKHeader
    The acquisition header.
veklabels : VEKLabels
    Per-scan class labels and their names.
starts : numpy.ndarray or None
    Per-scan start indices (int32); -1 marks an unaligned scan.
path : str
    Source file path (empty when built from data).)";

constexpr const char* path_init_doc = R"(Load a VEK scan from a .h5vek file.

Parameters
----------
path : str
    Path to a .h5vek file.
mmap : bool
    Keep the signal data on disk until it is first accessed (lazy loading).
    In-memory operations require the data to be loaded.)";

constexpr const char* from_file_doc = R"(Load a VEK scan from a .h5vek file.

Parameters
----------
path : str
    Path to a .h5vek file.
mmap : bool
    Keep the signal data on disk until it is first accessed (lazy loading).)";

// Both counts must agree with the header: 20 lines of 50 scans with scanlen 2000 need an array of
// shape (1000, 2000).
constexpr const char* from_data_doc = R"(Build a scan from an int8 signal array and a header.

Parameters
----------
data : numpy.ndarray
    int8 signals of shape (nlines * scanspline, scanlen): ``nlines * scanspline``
    must match ``data.shape[0]`` and ``scanlen`` must match ``data.shape[1]``.
header : VEKHeader
    The acquisition header.
starts : array_like of int or None
    Per-scan start indices; -1 marks an unaligned scan.
veklabels : VEKLabels or None
    Per-scan labels; every scan is unlabeled when omitted.)";

constexpr const char* handler_from_data_doc = R"(Create a new scan from data and header, without loading from file.

Parameters
----------
data : numpy.ndarray
    int8 signals of shape (nlines * scanspline, scanlen): ``nlines * scanspline``
    must match ``data.shape[0]`` and ``scanlen`` must match ``data.shape[1]``.
header : VEKHeader
    The acquisition header.
starts : array_like of int or None
    Per-scan start indices; -1 marks an unaligned scan.
veklabels : VEKLabels or None
    Per-scan labels; every scan is unlabeled when omitted.

Returns
-------
VEKScan
    A new instance with the provided data and metadata.)";

constexpr const char* time_doc =
    R"(Time axis in ns for the scan (or for one A-scan when ``index`` is given, offset by its start).

Parameters
----------
index : int or None
    Scan index; when its start index is positive the axis begins at that sample.

Returns
-------
numpy.ndarray
    float64 times in ns, one per sample.)";

// 'power' needs a wider type than the other modes: 2000 samples at 127 add up to 2000 * 16129 =
// 32258000, far outside int8.
constexpr const char* image_doc =
    R"(Reduce every A-scan to a single value and reshape the result into a C-scan image of shape (nlines, cols).

Parameters
----------
mode : str
    'max': maximum sample value of each scan; 'absmax': maximum absolute sample
    value of each scan; 'power': sum of squared samples (signal energy).

Returns
-------
numpy.ndarray
    Array of shape (nlines, cols): int8 for 'max' and 'absmax' (absmax
    saturates abs(-128) to 127), float32 for 'power'.)";

constexpr const char* set_labels_doc = R"(Set the per-scan labels.

Parameters
----------
labels : array_like of int
    int8 array of length nlines * cols; label 0 is reserved for 'healthy' and
    -1 for 'unlabeled'.
label_names : list of str
    Name of each label value, by value.)";

// A grid of 2 lines and 3 columns turned by 90 degrees has 3 lines and 2 columns. The signal at
// (0, 0) moves to (0, 1), so its row in `data` changes from 0 to 1.
constexpr const char* rotate_doc = R"(Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees.

Only the spatial layout of the scans is rotated; the individual time-domain
signals are untouched.  For a grid of shape (nlines, cols), 90 and 270 degrees
produce (cols, nlines) and 180 degrees keeps (nlines, cols).  Labels and starts
follow the moved signals.)";

constexpr const char* mirror_doc = R"(Mirror the spatial grid in place.

Only the spatial layout is flipped; signals are untouched and the shape is
unchanged.  Orientation 'x' reverses the columns (left/right), 'y' the lines
(top/bottom).  Labels and starts follow the moved signals.)";

constexpr const char* rectangle_select_doc = R"(Select a rectangular spatial region and return it as a new scan.

``line_start`` and ``col_start`` are inclusive, ``line_end`` and ``col_end``
exclusive; the result has shape (line_end-line_start, col_end-col_start).)";

// With factor 4, a scan of 2000 samples at 1000 MHz becomes one of 500 samples at 250 MHz, and a
// start of 100 becomes 25.
constexpr const char* downsample_doc = R"(Downsample the signals in place by an integer ``factor``.

Parameters
----------
factor : int
    Downsampling factor (at least 1, at most the scan length).
mode : str
    'decimate': anti-aliasing IIR filter, then subsample; 'mean': mean of each
    non-overlapping segment; 'median': median of each non-overlapping segment;
    'sample': first sample of each segment.

The samplerate, scanlen and downsample_factor are updated, and existing starts
are divided by the factor.)";

constexpr const char* downsampled_doc = R"(Return a downsampled copy of the scan.

Parameters
----------
factor : int
    Downsampling factor (at least 1, at most the scan length).
mode : str
    'decimate' (default), 'mean', 'median' or 'sample' (see ``_downsample``).)";

// At the default threshold of 0.2 the level is 0.2 * 127 = 25.4, so the first sample of magnitude
// 26 or more counts. With 5000 samples and length 2000 the window can begin at sample 3000 at the
// latest. A scan that already had start 100 and is gated at sample 40 ends up with start 140.
constexpr const char* zgate_copy_doc = R"(Apply threshold-based gating and return a copy.

For each A-scan the first sample whose absolute value reaches threshold * 127
is found and ``length`` samples are extracted from there (clamped so the window
fits).  Start indices already present are accumulated with the new relative
starts; scans without a crossing yield -1 and are zero-filled.  The result's
``scanlen`` is ``length``.

Parameters
----------
threshold : float
    Fraction of full scale (0.0 to 1.0).
length : int
    Samples kept per A-scan.)";

// As the start is inclusive and the end exclusive, with the same rounding for both, the windows 10
// to 20 ns and 20 to 30 ns meet without sharing a sample.
constexpr const char* time_range_doc = R"(Return a copy truncated to the given time range in nanoseconds.

Parameters
----------
start_time : float
    Start of the window in ns (inclusive, rounded to the nearest sample).
end_time : float
    End of the window in ns (exclusive, rounded to the nearest sample).)";

using scan_class = nb::class_<vek_scan>;

/// A view of `rows` signals starting at `first`, keeping the scan alive.
numpy_array<std::int8_t> rows_view(vek_scan& s, nb::handle self, std::size_t first, std::size_t rows) {
    // Expects loaded samples and a range of rows inside the matrix; neither is checked here. Both
    // callers, the `data` property and slicing, run ensure_loaded first.
    std::int8_t* p = s.data.mutable_data();
    // The offset is skipped for a null pointer, on which such arithmetic would be undefined.
    // Samples are one byte, so first = 3 with 2000 columns moves the pointer by 6000 bytes.
    if (p) p += first * s.data.cols();
    return view_array(p, {rows, s.data.cols()}, s.data.storage().storage(), self);
}

/// A view of the signal in `row` once the loaded matrix is known to hold it.
numpy_array<std::int8_t> row_view(vek_scan& s, nb::handle self, std::size_t row) {
    // Has to come before the pointer is taken: if the samples are still on disk, loading them can
    // give the matrix a different buffer, and an earlier pointer would not refer to it.
    row = s.loaded_row(row);
    std::int8_t* p = s.data.mutable_data();
    if (p) p += row * s.data.cols();
    // The view takes both the storage and the Python scan, so an A-scan kept in a variable stays
    // valid after the last other reference to the scan is dropped.
    return view_array(p, {s.data.cols()}, s.data.storage().storage(), self);
}

vek_scan scan_from_data(const nb::ndarray<const std::int8_t, nb::numpy, nb::ndim<2>, nb::c_contig>& data,
                        const vek_header& header, starts_arg starts, const vek_labels* veklabels) {
    // Serves both from_data and handler_from_data. The parameter type demands a two-dimensional,
    // C-contiguous int8 array, and the single memcpy below relies on that: a strided array would
    // not be one solid block.
    const std::size_t rows = data.shape(0), cols = data.shape(1);
    // The samples are copied, so later changes to the caller's array do not reach the scan.
    array2d<std::int8_t> m(rows, cols, init::none);
    // Guards the empty array, where either pointer may be null and memcpy must not be given one
    // even for zero bytes. m.size() can serve as the byte count because a sample is one byte.
    if (m.size()) std::memcpy(m.mutable_data(), data.data(), m.size());
    std::optional<vek_labels> labels;
    // None arrives as a null pointer and leaves the optional empty, which tells the constructor
    // that no labels were given. That differs from passing a label set without entries.
    if (veklabels) labels.emplace(*veklabels);
    // The shape has not been compared with the header in this function; rows and header go to the
    // constructor as they came. The matrix and the labels are moved, so the samples are copied
    // once in all.
    return vek_scan(std::move(m), header, take_starts(starts), std::move(labels));
}

// Shared by the path constructor and from_file, so both load alike. With mmap the samples stay on
// disk until something needs them.
vek_scan scan_from_file(const std::string& path, bool mmap) {
    vek_scan s;
    load_scan_from_file(path, mmap, s);
    return s;
}

// The copying form takes anything else, "decimate" included, as decimation.
downsample_mode parse_mode_lenient(const std::string& mode) {
    // The names are matched by exact case, so "Mean" falls through to decimation here, while
    // parse_mode_strict throws for it.
    if (mode == "mean") return downsample_mode::mean;
    if (mode == "median") return downsample_mode::median;
    if (mode == "sample") return downsample_mode::sample;
    return downsample_mode::decimate;
}

mirror_axis parse_orientation(const std::string& orientation) {
    // The length test comes first, so an empty text never reaches orientation[0], and "xy" is
    // refused instead of being read as 'x'.
    if (orientation.size() == 1) {
        const char c = orientation[0];
        if (c == 'x' || c == 'X') return mirror_axis::x;
        if (c == 'y' || c == 'Y') return mirror_axis::y;
    }
    throw std::invalid_argument("orientation must be 'x' or 'y'");
}

void set_labels(vek_scan& s, int_sequence<std::int8_t> values, std::vector<std::string> names) {
    // Must run before the next statement, which moves `names` away and leaves nothing to look at.
    flush_python_stdout_before_warning(names);
    // Values and names are taken by value as the converted Python arguments, so they can be moved
    // into the label set without another copy. The set replaces the scan's labels as a whole,
    // names included.
    s.set_labels(vek_labels(std::move(values.values), std::move(names)));
}

nb::object image(const vek_scan& s, const std::string& mode) {
    // Modes are compared by exact case. The return type is nb::object because the element type
    // depends on the mode: int8 for the first two, float32 for 'power'.
    if (mode == "max") return nb::cast(fresh_array(s.image_max()));
    if (mode == "absmax") return nb::cast(fresh_array(s.image_absmax()));
    if (mode == "power") return nb::cast(fresh_array(s.image_power()));
    // Reached for an unknown mode, before any reduction has run; nanobind turns the exception into
    // ValueError.
    throw std::invalid_argument("Unsupported image type: " + mode);
}

constexpr const char* compute_stft_doc = R"(Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.

VEK data is real-valued, so only the positive-frequency bins are produced.  Each
A-scan is cut into whole segments of ``nperseg`` samples (no boundary extension,
no padding, no detrending) weighted by a periodic Hann window; the transform is
scaled by the window sum.

Parameters
----------
nperseg : int
    Samples per segment.
noverlap : int
    Samples of overlap between segments.

Returns
-------
tuple of numpy.ndarray
    Frequency bins ``(n_freqs,)`` in Hz, time bins ``(n_frames,)`` in seconds
    (segment centres after the scan's tzero) and the complex STFT of shape
    ``(n_signals, n_freqs, n_frames)``.)";

constexpr const char* psd_doc = R"(Power spectral density of every A-scan via Welch's method.

Periodic Hann window, no detrending, density scaling, mean over the segments.

Parameters
----------
nperseg : int
    Samples per segment.
noverlap : int
    Samples of overlap between segments.

Returns
-------
tuple of numpy.ndarray
    Frequency bins ``(n_freqs,)`` in Hz and the PSD of shape ``(n_signals, n_freqs)``.)";

constexpr const char* power_spectrogram_doc = R"(Compute the power spectrogram of every A-scan.

Uses the same window and segment parameters as the STFT.  Density scaling.

Parameters
----------
nperseg : int
    Samples per segment.
noverlap : int
    Samples of overlap between segments.

Returns
-------
tuple of numpy.ndarray
    Frequency bins ``(n_freqs,)`` in Hz, time bins ``(n_frames,)`` in seconds
    (segment centres) and the power spectrogram of shape
    ``(n_signals, n_freqs, n_frames)``.)";

}  // namespace

// The overload is chosen by the type of the result, so a binding can wrap the call to its
// transform directly. The arrays are moved out of `r`, and the order in the tuple is what Python
// callers unpack. These overloads and parse_mode_strict stand outside the unnamed namespace, so
// other source files can link to them.
nb::tuple spectra_tuple(stft_result&& r) {
    return nb::make_tuple(fresh_array(std::move(r.freqs)), fresh_array(std::move(r.time)),
                          fresh_array(std::move(r.zxx)));
}

// There is no time array because Welch's method averages over the segments, which removes the time
// axis.
nb::tuple spectra_tuple(welch_result&& r) {
    return nb::make_tuple(fresh_array(std::move(r.freqs)), fresh_array(std::move(r.psd)));
}

// Same order as the STFT tuple, so callers can unpack both alike; the last array holds real power
// instead of complex values.
nb::tuple spectra_tuple(spectrogram_result&& r) {
    return nb::make_tuple(fresh_array(std::move(r.freqs)), fresh_array(std::move(r.time)),
                          fresh_array(std::move(r.sxx)));
}

downsample_mode parse_mode_strict(const std::string& mode) {
    // 'decimate' has to be named here, since there is no fallback: an unknown mode throws before
    // the in-place form has touched the scan.
    if (mode == "decimate") return downsample_mode::decimate;
    if (mode == "mean") return downsample_mode::mean;
    if (mode == "median") return downsample_mode::median;
    if (mode == "sample") return downsample_mode::sample;
    throw std::invalid_argument("Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.");
}

void bind_scan(nb::module_& m) {
    // In the path form of __init__ below, nanobind supplies raw memory for the object, hence the
    // placement new. The file is loaded before the scan is constructed there, so a failed load
    // raises without leaving a half-built scan.
    scan_class cls(m, "VEKScan", class_doc);

    // --- construction -------------------------------------------------------------
    cls.def(nb::init<>())
        .def(
            "__init__",
            [](vek_scan* self, const std::string& path, bool mmap) { new (self) vek_scan(scan_from_file(path, mmap)); },
            "path"_a, "mmap"_a = false, path_init_doc)
        .def_static("from_file", &scan_from_file, "path"_a, "mmap"_a = false, from_file_doc)
        .def_static("from_data", &scan_from_data, "data"_a, "header"_a, "starts"_a.none() = nb::none(),
                    "veklabels"_a.none() = nb::none(), from_data_doc)
        .def_static("handler_from_data", &scan_from_data, "data"_a, "header"_a, "starts"_a.none() = nb::none(),
                    "veklabels"_a.none() = nb::none(), handler_from_data_doc);

    // --- properties -----------------------------------------------------------------
    cls.def_prop_ro(
           "data",
           [](nb::handle self) {
               // The getter takes the bare handle and not a vek_scan&, because the view needs the
               // Python object itself as its owner.
               vek_scan& s = nb::cast<vek_scan&>(self);
               // Reading `data` ends the deferred state: the whole matrix is loaded, and its size
               // and pointer are taken after that. The `loaded` property lets a caller ask first
               // without causing a load.
               s.ensure_loaded();
               return rows_view(s, self, 0, s.data.rows());
           },
           nb::rv_policy::automatic, "Signal data as an (n_signals, scanlen) int8 array.")
        .def_prop_rw(
            "header", [](vek_scan& s) -> vek_header& { return s.header; },
            [](vek_scan& s, const vek_header& h) { s.header = h; }, nb::rv_policy::reference_internal,
            "The acquisition header.")
        .def_prop_rw(
            "veklabels", [](vek_scan& s) -> vek_labels& { return s.labels; },
            [](vek_scan& s, const vek_labels& l) { s.labels = vek_labels(l); }, nb::rv_policy::reference_internal,
            "The scan's labels.")
        .def_prop_ro(
            "labels",
            [](nb::handle self) {
                // The array shares memory with the scan's label set. It is a read-only property,
                // so the label values as a whole are replaced through `veklabels` or set_labels.
                vek_labels& l = nb::cast<vek_scan&>(self).labels;
                return view_array(l.labels.data(), {l.labels.size()}, l.labels.storage(), self);
            },
            nb::rv_policy::automatic, "Per-scan label values as an int8 array.")
        .def_prop_ro("label_names", [](const vek_scan& s) { return s.labels.label_names; },
                     "The list of class label names.")
        .def_prop_rw(
            "starts",
            [](const vek_scan& s) -> nb::object {
                // None and an empty array mean different things: None says that the scan carries
                // no starts at all.
                if (!s.starts) return nb::none();
                // Unlike `data` and `labels`, this is a copy. Changing an element of the returned
                // array does not alter the scan; the array has to be assigned back to `starts`.
                return nb::cast(fresh_array(buffer<std::int32_t>::copy_of(s.starts->data(), s.starts->size())));
            },
            [](vek_scan& s, starts_arg value) { s.starts = take_starts(value); },
            nb::for_getter(nb::sig("def starts(self) -> numpy.typing.NDArray[numpy.int32] | None")),
            nb::for_setter(nb::arg("value").none()),
            "Per-scan start indices (int32) or None; -1 marks an unaligned scan.")
        .def_prop_ro(
            "timescale", [](const vek_scan& s) { return fresh_array(s.header.time_axis(0, -1)); },
            nb::rv_policy::automatic, "Time axis in ns for the full scan length.")
        .def_prop_ro("downsample_factor", [](const vek_scan& s) { return s.header.downsample_factor; },
                     "Downsampling factor of the acquisition.")
        .def_rw("path", &vek_scan::path, "Source file path (empty if built from data).")
        .def_prop_ro("loaded", &vek_scan::loaded, "Whether the signal data has been loaded into memory (mmap mode).")
        .def("load", &vek_scan::ensure_loaded, "Load the signal data into memory (mmap mode).")
        .def_prop_ro("nlines", [](const vek_scan& s) { return s.header.nlines; }, "Number of grid lines (rows).")
        .def_prop_ro("rows", [](const vek_scan& s) { return s.header.nlines; },
                     "Number of grid lines (rows), identical to ``nlines``.")
        .def_prop_ro("cols", [](const vek_scan& s) { return s.header.scanspline; },
                     "Number of scans per line (grid columns).")
        .def_prop_ro("scanlen", [](const vek_scan& s) { return s.header.scanlen; }, "Samples per A-scan.")
        .def_prop_ro("samplerate", [](const vek_scan& s) { return s.header.samplerate; }, "Sampling rate in MHz.")
        .def_prop_ro(
            "shape", [](const vek_scan& s) { return std::make_pair(s.header.nlines, s.header.scanspline); },
            "Grid shape as ``(nlines, cols)``.");

    // --- signals by index -----------------------------------------------------------
    cls.def("__len__", &vek_scan::n_signals)
        .def("__getitem__",
             [](nb::handle self, std::int64_t i) {
                 // The three __getitem__ overloads are told apart by the key: scan[3] comes here,
                 // scan[2:5] goes to the slice form and scan[1, 4] to the pair form.
                 vek_scan& s = nb::cast<vek_scan&>(self);
                 // `i` is signed so that a negative index can get as far as wrapped_signal_row.
                 // The row is resolved first, and row_view then takes care of loading.
                 return row_view(s, self, s.wrapped_signal_row(i));
             })
        .def("__getitem__",
             [](nb::handle self, const nb::slice& slice) -> nb::object {
                 vek_scan& s = nb::cast<vek_scan&>(self);
                 s.ensure_loaded();  // cannot fail an index check, so loading first changes nothing
                 // compute clips the slice to the matrix by Python's rules. For 10 rows,
                 // scan[2:20:3] gives start 2, step 3 and length 3, that is rows 2, 5 and 8.
                 // Start, step and length describe the slice fully, so `stop` is not needed.
                 const auto [start, stop, step, length] = slice.compute(s.data.rows());
                 (void)stop;
                 // Neighbouring rows can be shared without a copy, and so can an empty result. The
                 // first row is set to 0 for an empty slice because its start need not be a valid
                 // row: scan[::-1] on a scan without signals computes start -1, which as size_t
                 // would be a huge offset.
                 if (step == 1 || length == 0)
                     return nb::cast(rows_view(s, self, length ? static_cast<std::size_t>(start) : 0, length));
                 // Other steps give a new array, so writing to scan[::2] does not change the scan,
                 // whereas scan[2:5] shares its memory. The length is above 0 here, so start is a
                 // real row and the cast is exact; scan[::-1] on 10 rows arrives as start 9, step
                 // -1, length 10.
                 return nb::cast(fresh_array(s.strided_rows(static_cast<std::size_t>(start), step, length)));
             })
        .def("__getitem__",
             [](nb::handle self, std::pair<std::int64_t, std::int64_t> at) {
                 vek_scan& s = nb::cast<vek_scan&>(self);
                 // The pair is (line, column), and grid_row turns it into a row of the matrix
                 // before the view is made.
                 return row_view(s, self, s.grid_row(at.first, at.second));
             })
        .def(
            "scan",
            [](nb::handle self, std::size_t index) {
                vek_scan& s = nb::cast<vek_scan&>(self);
                // The index is unsigned, so nanobind refuses scan.scan(-1) with a TypeError before
                // this runs. Counting from the end is left to scan[-1].
                return row_view(s, self, s.signal_row(index));
            },
            "index"_a)
        .def(
            "scan",
            [](nb::handle self, std::int64_t line, std::int64_t col) {
                vek_scan& s = nb::cast<vek_scan&>(self);
                // Resolves the position with the same grid_row as scan[line, col], so both
                // spellings give the same signal.
                return row_view(s, self, s.grid_row(line, col));
            },
            "line"_a, "col"_a)
        .def(
            "time",
            [](const vek_scan& s, std::optional<std::size_t> index) { return fresh_array(s.time_axis(index)); },
            "index"_a = nb::none(),
             nb::sig("def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"), time_doc)
        .def_prop_ro("samplespacing", [](const vek_scan& s) { return 1000.0 / s.header.samplerate; },
                     "Time between two samples in ns.")
        .def("header_hash", [](const vek_scan& s) { return s.header.header_hash(); }, "Stable hash of the header.");

    // --- C-scan images --------------------------------------------------------------
    cls.def("image", &image, "mode"_a,
            nb::sig("def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | "
                    "numpy.typing.NDArray[numpy.int8]"),
            image_doc)
        .def("normalized_data", [](const vek_scan& s) { return fresh_array(s.normalized_data()); },
             nb::sig("def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"),
             "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128).");

    // Labels may be passed without names, since label_names defaults to an empty list. It is built
    // once at registration, but set_labels receives its own vector, so moving from that leaves the
    // default intact.
    cls.def("set_labels", &set_labels, "labels"_a, "label_names"_a = std::vector<std::string>{},
            nb::sig("def set_labels(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
                    "collections.abc.Sequence[int], label_names: collections.abc.Sequence[str] = []) -> None"),
            set_labels_doc);

    // --- downsampling ----------------------------------------------------------------
    cls.def(
           "_downsample",
           [](vek_scan& s, std::uint64_t factor, const std::string& mode) {
               // The mode is parsed before downsample is entered, so a misspelt mode leaves the
               // scan unchanged.
               s.downsample(factor, parse_mode_strict(mode));
           },
           "factor"_a, "mode"_a = "decimate", downsample_doc)
        .def(
            "_downsampled",
            [](const vek_scan& s, std::uint64_t factor, const std::string& mode) {
                // Uses the lenient parser, so the same unknown mode that makes _downsample raise
                // gives a decimated copy here.
                return s.downsampled(factor, parse_mode_lenient(mode));
            },
            "factor"_a, "mode"_a = "decimate", downsampled_doc);

    // --- grid operations ------------------------------------------------------------
    cls.def("_rotate", &vek_scan::rotate, "degrees"_a, rotate_doc)
        .def("_rotated", &vek_scan::rotated, "degrees"_a,
            "Return a copy with the spatial grid rotated clockwise by 90, 180 or 270 degrees (see ``_rotate``).")
        .def("_mirror", [](vek_scan& s, const std::string& orientation) { s.mirror(parse_orientation(orientation)); },
             "orientation"_a, mirror_doc)
        .def(
            "_mirrored",
            [](const vek_scan& s, const std::string& orientation) { return s.mirrored(parse_orientation(orientation)); },
            "orientation"_a, "Return a copy mirrored across the 'x' or 'y' axis (see ``_mirror``).")
        .def("_rectangle_select", &vek_scan::rectangle_select, "line_start"_a, "line_end"_a, "col_start"_a,
             "col_end"_a, rectangle_select_doc)
        .def("_rectangle_select_ip", &vek_scan::rectangle_select_ip, "line_start"_a, "line_end"_a, "col_start"_a,
             "col_end"_a,
             "Keep only the given sub-rectangle of the spatial grid in place (see ``_rectangle_select``).");

    // --- time windows and gating -------------------------------------------------------
    cls.def("_time_range_select", &vek_scan::time_range_select, "start_time"_a, "end_time"_a, time_range_doc)
        .def("_time_range_select_ip", &vek_scan::time_range_select_ip, "start_time"_a, "end_time"_a,
             "Truncate the signals in place to the given time range in nanoseconds.")
        .def("_zgate_copy", &vek_scan::zgate_copy, "threshold"_a = 0.2, "length"_a = 2000, zgate_copy_doc)
        .def("_zgate_ip", &vek_scan::zgate_ip, "threshold"_a, "length"_a,
             "Apply threshold-based gating in place (see ``_zgate_copy``).");

    // --- short-time spectra --------------------------------------------------------------
    cls.def(
           "_compute_stft",
           [](const vek_scan& s, std::size_t nperseg, std::size_t noverlap) {
               // With the defaults, consecutive segments start 256 - 128 = 128 samples apart. A
               // signal of 2000 samples holds (2000 - 256) / 128 + 1 = 14 whole segments, rounded
               // down, and a real segment of 256 samples has 256 / 2 + 1 = 129 frequencies, so the
               // last array has shape (n_signals, 129, 14).
               return spectra_tuple(stft(s, nperseg, noverlap));
           },
           "nperseg"_a = 256, "noverlap"_a = 128,
           nb::sig("def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
                   "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                   "numpy.typing.NDArray[numpy.complex64]]"),
           compute_stft_doc)
        .def(
            "psd",
            [](const vek_scan& s, std::size_t nperseg, std::size_t noverlap) {
                // Same segments as the STFT, but averaged: for signals of 2000 samples and the
                // defaults, 14 segments become one spectrum each, of shape (n_signals, 129).
                return spectra_tuple(welch_psd(s, nperseg, noverlap));
            },
            "nperseg"_a = 256, "noverlap"_a = 128,
            nb::sig("def psd(self, nperseg: int = 256, noverlap: int = 128) -> "
                    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
            psd_doc)
        .def(
            "power_spectrogram",
            [](const vek_scan& s, std::size_t nperseg, std::size_t noverlap) {
                // Keeps the segments apart where psd averages them, so the result has a time axis
                // again, with the same shape as the STFT for the same arguments.
                return spectra_tuple(spectrogram_psd(s, nperseg, noverlap));
            },
            "nperseg"_a = 256, "noverlap"_a = 128,
            nb::sig("def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
                    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                    "numpy.typing.NDArray[numpy.float32]]"),
            power_spectrogram_doc);


    // --- files and copies -------------------------------------------------------------
    cls.def(
           "to_h5vek", [](const vek_scan& s, const std::string& path) { save_scan_to_file(path, s); }, "path"_a,
           "Write the scan (data, header, labels, starts) to a .h5vek file.")
        .def("copy", [](const vek_scan& s) { return vek_scan(s); }, "Return a deep copy of the scan.")
        .def("_assign", [](vek_scan& s, const vek_scan& other) { s = other; }, "other"_a)
        .def(
            "_load_file",
            [](vek_scan& s, const std::string& path) {
                // Loads into a separate scan first: if the file cannot be read, the exception
                // leaves `s` with its old samples, header and labels.
                vek_scan loaded;
                // `false` loads the samples at once, so a reload never leaves the scan deferred,
                // even if it was opened with mmap.
                load_scan_from_file(path, false, loaded);
                // Reached after a complete load only. The move replaces the content of the
                // existing object, so Python names that refer to this scan see the new data.
                s = std::move(loaded);
            },
            "path"_a);
}

}  // namespace vekbase::bindings
