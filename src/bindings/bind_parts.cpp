// Parts of scans and dataset files, registered after everything specified: methods
// of VEKScan that read rows, one signal, a rectangle or a time window (from the
// file while the scan is deferred), its C-scan over a time window, the same as
// functions of a path in `io`, and `io.RowReader`, one file kept open for
// reading rows many times.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "bindings/identity_python.hpp"
#include "bindings/sequences.hpp"
#include "scan/scan.hpp"
#include "storage/row_file.hpp"
#include "storage/scan_file.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using window_arg = std::optional<std::pair<double, double>>;
using index_list = int_sequence<std::int64_t>;

// The span points into the list's own values and copies nothing, so it must not outlive `l`. The
// callers below pass it straight into a call while the converted argument is still alive.
std::span<const std::int64_t> indices(const index_list& l) { return {l.values.data(), l.values.size()}; }

// Hands the matrix's storage over under the one-dimensional shape {cols}. The matrix must hold a
// single row: with more, the shape would cover just the first of them.
numpy_array<std::int8_t> one_signal(array2d<std::int8_t>&& m) {
    // Taken before the storage is moved out, so the length is never read from a matrix that has
    // already given up its buffer.
    const std::size_t n = m.cols();
    return fresh_array(std::move(m.storage()), {n});
}

// Consumes the image and returns the member that its mode filled: `power` for the power mode,
// `counts` for the others. The two have different element types, so the common return type has to
// be nb::object.
nb::object image_array(c_scan_image&& image) {
    if (image.mode == image_mode::power) return nb::cast(fresh_array(std::move(image.power)));
    return nb::cast(fresh_array(std::move(image.counts)));
}

/// A deferred scan of `path` (header, labels and start indices read; samples not).
vek_scan open_deferred(const std::string& path) {
    // The loader fills a scan passed by reference, so an empty one is made first. The `true` is
    // the argument that the VEKScan constructor in bind_scan.cpp passes on as `mmap`.
    vek_scan s;
    load_scan_from_file(path, true, s);
    return s;
}

// Without a stop the result is the number of signals, so start 0 and no stop cover the whole scan.
// A given stop passes through unchanged, negative values included: nothing is counted from the end
// here.
std::int64_t stop_or_all(const vek_scan& s, std::optional<std::int64_t> stop) {
    return stop ? *stop : static_cast<std::int64_t>(s.n_signals());
}

// --- docstrings ------------------------------------------------------------------------

constexpr const char* read_rows_doc = R"(Signals ``start`` to ``stop - 1`` as a new (stop - start, scanlen) int8 array.

A deferred scan reads only the chunks of its file that hold them (in parallel)
and stays deferred; a loaded scan copies them.  ``0 <= start <= stop <=
len(scan)``: IndexError (outside) or ValueError (reversed) otherwise.)";

// With 10 signals, rows [-1, 0, 0] give a three-row result: signal 9, then signal 0 twice. The
// result follows the order of the list, not the order of the rows in the file.
constexpr const char* take_rows_doc = R"(The signals ``rows`` in that order as a new (len(rows), scanlen) int8 array.

Repeats are allowed and negative indices count from the end.  A deferred scan
reads each chunk of its file that holds any of them once and stays deferred.
IndexError names the valid indices for one outside them.)";

constexpr const char* signal_doc = R"(The A-scan at grid position (line, col) as a new 1-D int8 array.

A deferred scan reads the one chunk of its file that holds it and stays
deferred.  IndexError outside the grid (no counting from the end).)";

constexpr const char* region_doc = R"(The A-scans of grid lines [line_start, line_stop) and columns [col_start, col_stop).

A new ((line_stop - line_start) * (col_stop - col_start), scanlen) int8 array,
line by line: the signals ``_rectangle_select`` would keep.  A deferred scan
reads only the chunks of its file that hold them and stays deferred.)";

// Rows and samples are cut at once: signals 5 to 8 (start 5, stop 9) over a window that rounds to
// samples 100 to 299 give a 4 x 200 array.
constexpr const char* window_doc = R"(The samples between two times in ns of signals ``start`` to ``stop - 1``.

The times are rounded to samples as ``_time_range_select`` rounds them (the
end's sample excluded); the result is a new int8 array of those rows and
samples.  A deferred scan inflates each chunk of its file once and keeps only
the window's samples, so memory is the result plus a few chunks.)";

constexpr const char* cscan_doc = R"(The C-scan image of ``mode`` ('max', 'absmax' or 'power'), optionally over a time window.

As ``image(mode)`` (int8 for 'max' and 'absmax', float32 for 'power', shape
(nlines, cols)), over the samples between ``window = (start_ns, end_ns)``
(rounded as ``_time_range_select`` rounds them) or all samples.  A deferred scan
is not loaded: its file is read chunk by chunk, so memory is the image plus a
few chunks.)";

constexpr const char* crop_doc = R"(The grid's rectangle of a scan as a new scan, as ``scan._rectangle_select`` cuts it.

Lines ``line_start`` to ``line_end - 1`` and columns ``col_start`` to
``col_end - 1``, with the same checks, messages, labels, start indices and
header; but a deferred scan is not loaded: only the chunks of its file that
hold the rectangle's rows are read, and ``scan`` stays deferred.)";

constexpr const char* io_read_rows_doc = R"(Rows ``start`` to ``stop - 1`` of a file's matrix, read without the rest.

``path`` is a .h5vek file (its int8 ``data``) or a .h5vekd file (its float32
``X``); only the chunks holding the rows are inflated, in parallel.)";

constexpr const char* io_take_rows_doc = R"(The rows ``rows`` of a file's matrix in that order (repeats allowed, negative from the end).

``path`` is a .h5vek file (its int8 ``data``) or a .h5vekd file (its float32
``X``); each chunk holding any of the rows is inflated once.)";

constexpr const char* io_signal_doc = R"(The A-scan at grid position (line, col) of a .h5vek file, read without the rest.)";

constexpr const char* io_region_doc =
    R"(The A-scans of grid lines [line_start, line_stop) and columns [col_start, col_stop) of a .h5vek file.)";

constexpr const char* io_window_doc =
    R"(The samples between two times in ns of rows ``start`` to ``stop - 1`` of a .h5vek file.)";

constexpr const char* io_cscan_doc =
    R"(The C-scan image of a .h5vek file, computed chunk by chunk without holding its signals.

``mode`` is 'max', 'absmax' or 'power'; ``window = (start_ns, end_ns)`` limits
it to the samples between two times.  Memory is the image plus a few chunks.)";

constexpr const char* reader_doc = R"(One matrix of a .h5vek or .h5vekd file, kept open for reading rows.

Each read inflates only the chunks that hold its rows, each once, on every
core (``vekbase.threads`` sets how many), straight into the result where whole
chunks go there.  Rows come by range (:meth:`read`), by list in any order
(:meth:`take`) or by whole chunks (:meth:`read_chunks`), into a new array or
into ``out``, a C-contiguous array of the right dtype and shape.

The file belongs to the process that opened it: a reader used in another
process (a forked worker) refuses to read; open one in that process.

Parameters
----------
path : str
    A .h5vek file (extension in any case) or a .h5vekd file.
name : str, optional
    Of a .h5vek file 'data' (default, int8) or 'labels' (int8); of a .h5vekd
    file 'X' (default), 'Z' or 'V' (float32) or 'labels' (int8).)";

// --- io.RowReader ------------------------------------------------------------------------

using any_matrix = nb::ndarray<nb::numpy, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// These names appear in error texts and the repr, and the `dtype` property passes them to
// numpy.dtype, so they must stay valid NumPy type names. An element that is not int8 is taken to
// be float32, as in read_request.
const char* dtype_name(row_element e) { return e == row_element::int8 ? "int8" : "float32"; }

/// The rows of `r` into a new array, or into `out` (returned) after checking it.
nb::object read_request(row_file& f, const row_request& r, const nb::object& out) {
    // The result's size comes from the request, not from the file. A read of rows 10 to 14 and
    // columns 5 to 25, ends excluded, asks for 4 x 20 values however large the matrix is.
    const std::size_t rows = r.rows, width = r.width();
    if (!out.is_none()) {
        // The cast runs with conversion off. A converted array would be a temporary copy: the rows
        // would land there and the caller's `out` would stay unchanged. The dtype is compared
        // after the cast in the same && chain, because a failed cast leaves `a` without an array
        // to ask.
        any_matrix a;
        const bool right_type =
            nb::try_cast(out, a, false) &&
            a.dtype() == (f.element() == row_element::int8 ? nb::dtype<std::int8_t>() : nb::dtype<float>());
        // right_type stands first so that shape() is not asked of an empty handle. The shape must
        // match exactly: for a 4 x 20 request an `out` of 5 x 20 is refused, not filled in part,
        // and it is refused before the read starts.
        if (!right_type || a.shape(0) != rows || a.shape(1) != width)
            throw std::invalid_argument("RowReader: out must be a writable C-contiguous " +
                                        std::string(dtype_name(f.element())) + " array of shape (" +
                                        std::to_string(rows) + ", " + std::to_string(width) + ")");
        // `a` has no compile-time element type, so its data() is a plain void pointer. The dtype
        // and shape checks above are therefore what keeps the read within the caller's memory. The
        // caller's own object is returned, so `result is out` holds in Python.
        f.read(r, a.data());
        return out;
    }
    // The element type is known at run time only, while array2d needs it at compile time, hence
    // one branch for int8 and one for float.
    if (f.element() == row_element::int8) {
        // Nothing else writes to this matrix before it goes to Python, so the read has to fill all
        // rows * width values. fresh_array then takes the matrix over by move.
        array2d<std::int8_t> m(rows, width, init::none);
        f.read(r, m.mutable_data());
        return nb::cast(fresh_array(std::move(m)));
    }
    // Reached for each element type other than int8, so a third type in row_element would need its
    // own branch here as well as in dtype_name.
    array2d<float> m(rows, width, init::none);
    f.read(r, m.mutable_data());
    return nb::cast(fresh_array(std::move(m)));
}

// An open int8 matrix of 100 rows and 50 columns prints as "<RowReader 100 x 50 int8 'data' of
// a.h5vek, chunks of 16 rows>"; once closed, the text ends in "rows, closed>" instead.
std::string reader_repr(const row_file& f) {
    return "<RowReader " + std::to_string(f.rows()) + " x " + std::to_string(f.cols()) + " " +
           dtype_name(f.element()) + " '" + f.name() + "' of " + f.path() + ", chunks of " +
           std::to_string(f.chunk_rows()) + " rows" + (f.closed() ? ", closed>" : ">");
}

}  // namespace

void bind_parts(nb::module_& m) {
    // VEKScan is looked up by name on the module, and `io` is too further down. Both must be
    // registered before this function runs, bind_scan included; otherwise the lookup throws and
    // the import fails.
    nb::object cls = m.attr("VEKScan");
    // Adds a method to a class object that already exists, since the nb::class_ that made VEKScan
    // is a local of bind_scan. nb::scope places the function in the class and nb::is_method makes
    // Python bind it to an instance, so the first parameter of each lambda is the scan. `extra`
    // carries the argument names, defaults, signature and docstring.
    auto method = [&](auto fn, const char* name, auto... extra) {
        nb::cpp_function_def(fn, nb::scope(cls), nb::name(name), nb::is_method(), extra...);
    };
    // The nb::sig text replaces the signature nanobind would derive from the C++ types. It is not
    // compared with the argument names and defaults next to it, so the two have to be changed
    // together.
    method([](const vek_scan& s, std::int64_t start, std::int64_t stop) { return fresh_array(s.read_rows(start, stop)); },
           "_read_rows", "start"_a, "stop"_a,
           nb::sig("def _read_rows(self, start: int, stop: int) -> numpy.typing.NDArray[numpy.int8]"), read_rows_doc);
    method([](const vek_scan& s, const index_list& rows) { return fresh_array(s.take_rows(indices(rows))); },
           "_take_rows", "rows"_a,
           nb::sig("def _take_rows(self, rows: collections.abc.Sequence[int] | numpy.typing.NDArray[numpy.integer]) "
                   "-> numpy.typing.NDArray[numpy.int8]"),
           take_rows_doc);
    // signal_at returns a matrix, while Python is promised a 1-D array, so this goes through
    // one_signal and not straight to fresh_array.
    method([](const vek_scan& s, std::int64_t line, std::int64_t col) { return one_signal(s.signal_at(line, col)); },
           "_signal", "line"_a, "col"_a,
           nb::sig("def _signal(self, line: int, col: int) -> numpy.typing.NDArray[numpy.int8]"), signal_doc);
    method([](const vek_scan& s, std::int64_t l0, std::int64_t l1, std::int64_t c0,
              std::int64_t c1) { return fresh_array(s.region(l0, l1, c0, c1)); },
           "_region", "line_start"_a, "line_stop"_a, "col_start"_a, "col_stop"_a,
           nb::sig("def _region(self, line_start: int, line_stop: int, col_start: int, col_stop: int) -> "
                   "numpy.typing.NDArray[numpy.int8]"),
           region_doc);
    // `stop` is optional here but a plain number in vek_scan::window, so None is resolved through
    // stop_or_all first. The .none() on the argument is what lets Python pass None explicitly.
    method([](const vek_scan& s, double t0, double t1, std::int64_t start, std::optional<std::int64_t> stop) {
               return fresh_array(s.window(t0, t1, start, stop_or_all(s, stop)));
           },
           "_window", "start_time"_a, "end_time"_a, "start"_a = 0, "stop"_a.none() = nb::none(),
           nb::sig("def _window(self, start_time: float, end_time: float, start: int = 0, stop: int | None = None) "
                   "-> numpy.typing.NDArray[numpy.int8]"),
           window_doc);
    // The mode text is parsed before image_of is entered, so a mode the parser refuses fails
    // before that call does any work. An absent window reaches image_of as an empty optional and
    // means all samples.
    method([](const vek_scan& s, const std::string& mode,
              window_arg window) { return image_array(s.image_of(parse_image_mode(mode), window)); },
           "_cscan", "mode"_a, "window"_a.none() = nb::none(),
           nb::sig("def _cscan(self, mode: str, window: tuple[float, float] | None = None) -> "
                   "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.int8]"),
           cscan_doc);

    // The grid's rectangle of a deferred scan read from its file alone, as
    // functions of the module (the class's own cut loads the scan first).
    m.def(
        "_crop",
        [](const vek_scan& s, std::int64_t l0, std::int64_t l1, std::int64_t c0, std::int64_t c1) {
            // Takes the scan as const and returns the rectangle as a separate scan; _crop_ip below
            // is the form that changes its argument and returns None.
            return s.crop(l0, l1, c0, c1);
        },
        "scan"_a, "line_start"_a, "line_end"_a, "col_start"_a, "col_end"_a, crop_doc);
    m.def(
        "_crop_ip",
        [](vek_scan& s, std::int64_t l0, std::int64_t l1, std::int64_t c0, std::int64_t c1) {
            // The scan is changed through the reference, so other Python names for the same object
            // see the smaller grid too.
            s.crop_ip(l0, l1, c0, c1);
        },
        "scan"_a, "line_start"_a, "line_end"_a, "col_start"_a, "col_end"_a,
        "Keep only the given sub-rectangle of ``scan``'s grid in place (see ``_crop``).");

    // The submodule is fetched, not created, so RowReader and the functions below join what is
    // already registered in it.
    nb::module_ io = m.attr("io");
    nb::class_<row_file> reader(io, "RowReader", reader_doc);
    // A missing name reaches the constructor as an empty optional, which leaves the choice of
    // matrix to row_file: 'data' for a .h5vek file, 'X' for a .h5vekd file. The three reading
    // methods work alike: row_file turns the arguments into a request, and read_request allocates
    // or checks the target and runs it.
    reader.def(nb::init<const std::string&, const std::optional<std::string>&>(), "path"_a, "name"_a.none() = nb::none())
        .def_prop_ro("path", &row_file::path, "The file's path.")
        .def_prop_ro("name", &row_file::name, "The matrix read: 'data', 'X', 'Z', 'V' or 'labels'.")
        .def_prop_ro("rows", &row_file::rows, "Rows of the matrix.")
        .def_prop_ro("cols", &row_file::cols, "Values per row.")
        .def_prop_ro("chunk_rows", &row_file::chunk_rows,
                     "Rows stored (and inflated) together: a chunk's; where the file is not stored in chunks of "
                     "whole rows, the rows HDF5 reads at once.")
        .def_prop_ro("chunks", &row_file::chunks, "Number of chunks (the last may hold fewer rows).")
        .def_prop_ro(
            "dtype", [](const row_file& f) { return nb::module_::import_("numpy").attr("dtype")(dtype_name(f.element())); },
            nb::sig("def dtype(self) -> numpy.dtype[typing.Any]"), "dtype of the rows read: int8 or float32.")
        .def_prop_ro("parallel", &row_file::parallel,
                     "Whether chunks are inflated by the parallel codec (else HDF5 reads them on one core).")
        .def_prop_ro("closed", &row_file::closed, "Whether the file has been closed.")
        .def_prop_ro(
            "identity", [](const row_file& f) { return as_tuple(f.identity()); },
            "The version of the file opened, (device, inode, generation, size, modified_ns, changed_ns): the "
            "reader keeps reading it, whatever replaces the file meanwhile.")
        .def(
            "read",
            [](row_file& f, std::int64_t start, std::int64_t stop, std::int64_t col_start,
               std::optional<std::int64_t> col_stop,
               const nb::object& out) { return read_request(f, f.range(start, stop, col_start, col_stop), out); },
            "start"_a, "stop"_a, "col_start"_a = 0, "col_stop"_a.none() = nb::none(), "out"_a.none() = nb::none(),
            nb::sig("def read(self, start: int, stop: int, col_start: int = 0, col_stop: int | None = None, "
                    "out: numpy.typing.NDArray[typing.Any] | None = None) -> numpy.typing.NDArray[typing.Any]"),
            "Rows ``start`` to ``stop - 1`` (and columns ``col_start`` to ``col_stop - 1``), into a new array "
            "or into ``out``.")
        .def(
            "take", [](row_file& f, const index_list& rows, const nb::object& out) { return read_request(f, f.take(indices(rows)), out); },
            "rows"_a, "out"_a.none() = nb::none(),
            nb::sig("def take(self, rows: collections.abc.Sequence[int] | numpy.typing.NDArray[numpy.integer], "
                    "out: numpy.typing.NDArray[typing.Any] | None = None) -> numpy.typing.NDArray[typing.Any]"),
            "The rows ``rows`` in that order (repeats allowed, negative from the end), each chunk holding any "
            "of them inflated once; into a new array or into ``out``.")
        .def(
            "read_chunks",
            [](row_file& f, const index_list& chunks, const nb::object& out) {
                // chunks_of turns chunk numbers into a request for their rows. With 40 rows in
                // chunks of 16, chunks 0 and 1 hold 16 rows and chunk 2 holds 8, so [2, 0] gives
                // 24 rows: 32 to 39, then 0 to 15. An `out` must have that exact row count.
                return read_request(f, f.chunks_of(indices(chunks)), out);
            },
            "chunks"_a, "out"_a.none() = nb::none(),
            nb::sig("def read_chunks(self, chunks: collections.abc.Sequence[int] | "
                    "numpy.typing.NDArray[numpy.integer], out: numpy.typing.NDArray[typing.Any] | None = None) -> "
                    "numpy.typing.NDArray[typing.Any]"),
            "The rows of whole chunks, chunk after chunk in the order given (chunk ``c`` holds rows ``c * "
            "chunk_rows`` on; the last may hold fewer), each inflated once; into a new array or into ``out``.")
        .def("close", &row_file::close, "Close the file (reads then fail); closing twice does nothing.")
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def(
            "__exit__", [](row_file& f, nb::handle, nb::handle, nb::handle) { f.close(); }, "type"_a.none(),
            "value"_a.none(), "traceback"_a.none())
        .def("__repr__", &reader_repr);

    // One-shot form of RowReader.read: the file is opened for this call and the reader ends with
    // it. Many reads of one file are better served by a RowReader, which opens it once.
    io.def(
        "read_rows",
        [](const std::string& path, std::int64_t start, std::int64_t stop) {
            // No name is given, so the file's default matrix is read and the result's dtype
            // depends on the kind of file. That is why the signature says NDArray[Any].
            row_file f(path, std::nullopt);
            // Column 0 to an absent end stands for whole rows, and passing None as `out` selects
            // the branch of read_request that allocates a new array.
            return read_request(f, f.range(start, stop, 0, std::nullopt), nb::none());
        },
        "path"_a, "start"_a, "stop"_a,
        nb::sig("def read_rows(path: str, start: int, stop: int) -> numpy.typing.NDArray[typing.Any]"),
        io_read_rows_doc);
    io.def(
        "take_rows",
        [](const std::string& path, const index_list& rows) {
            row_file f(path, std::nullopt);
            // The request is built from the open file because a negative index needs its row
            // count: in a file of 40 rows, -1 means row 39.
            return read_request(f, f.take(indices(rows)), nb::none());
        },
        "path"_a, "rows"_a,
        nb::sig("def take_rows(path: str, rows: collections.abc.Sequence[int] | numpy.typing.NDArray[numpy.integer]) "
                "-> numpy.typing.NDArray[typing.Any]"),
        io_take_rows_doc);
    io.def(
        "read_signal",
        [](const std::string& path, std::int64_t line, std::int64_t col) {
            // The scan is a temporary that lives until the end of this statement. The array may
            // outlast it because one_signal takes over the storage of the returned matrix and
            // keeps no reference to the scan.
            return one_signal(open_deferred(path).signal_at(line, col));
        },
        "path"_a, "line"_a, "col"_a,
        nb::sig("def read_signal(path: str, line: int, col: int) -> numpy.typing.NDArray[numpy.int8]"), io_signal_doc);
    io.def(
        "read_region",
        [](const std::string& path, std::int64_t l0, std::int64_t l1, std::int64_t c0, std::int64_t c1) {
            // As in read_signal, the scan is gone once the array is returned. The bounds have the
            // same half-open meaning as in VEKScan._region.
            return fresh_array(open_deferred(path).region(l0, l1, c0, c1));
        },
        "path"_a, "line_start"_a, "line_stop"_a, "col_start"_a, "col_stop"_a,
        nb::sig("def read_region(path: str, line_start: int, line_stop: int, col_start: int, col_stop: int) -> "
                "numpy.typing.NDArray[numpy.int8]"),
        io_region_doc);
    io.def(
        "read_window",
        [](const std::string& path, double t0, double t1, std::int64_t start, std::optional<std::int64_t> stop) {
            // Kept in a variable because it is needed twice: for the signal count behind an absent
            // stop and for the read itself. Opening the file twice could also pair the count of
            // one version with the samples of another.
            const vek_scan s = open_deferred(path);
            return fresh_array(s.window(t0, t1, start, stop_or_all(s, stop)));
        },
        "path"_a, "start_time"_a, "end_time"_a, "start"_a = 0, "stop"_a.none() = nb::none(),
        nb::sig("def read_window(path: str, start_time: float, end_time: float, start: int = 0, "
                "stop: int | None = None) -> numpy.typing.NDArray[numpy.int8]"),
        io_window_doc);
    // `mode` defaults to 'absmax' here, whereas VEKScan._cscan requires it.
    io.def(
        "cscan",
        [](const std::string& path, const std::string& mode, window_arg window) {
            // This cannot be folded into the call below: C++17 evaluates open_deferred(path)
            // before the arguments of image_of, so a bad path would then be reported ahead of a
            // bad mode.
            const image_mode parsed = parse_image_mode(mode);  // before the file is opened
            return image_array(open_deferred(path).image_of(parsed, window));
        },
        "path"_a, "mode"_a = "absmax", "window"_a.none() = nb::none(),
        nb::sig("def cscan(path: str, mode: str = 'absmax', window: tuple[float, float] | None = None) -> "
                "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.int8]"),
        io_cscan_doc);
}

}  // namespace vekbase::bindings
