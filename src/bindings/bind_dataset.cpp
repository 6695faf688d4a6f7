/*
 * Exposes vek_dataset to Python as VEKDataset: construction from scans, the signal matrix,
 * per-cube provenance, splits, labels, preprocessing and file input and output. Data leaves in two
 * ways. X, Z and V are writable views into the live object, so their getters take the Python self,
 * which the view must keep alive; per-cube arrays, index lists and label encodings go out as fresh
 * arrays that Python owns. Matrices assigned to Z and V are copied in, so the dataset never
 * depends on the caller's memory. All registrations are chained onto one class object in
 * bind_dataset.
 */
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "bindings/convert_python.hpp"
#include "bindings/labels_python.hpp"
#include "bindings/scan_python.hpp"
#include "dataset/dataset.hpp"
#include "storage/dataset_file.hpp"

namespace vekbase::bindings {
/// One element of the scans a dataset is built from; unlike a plain pointer
/// argument it never accepts None.
struct scan_ref {
    // Borrowed, not owned: it points at the C++ object inside the Python scan. The caster below
    // succeeds only with a non-null pointer, so the dataset's constructor lambda can pass it on
    // without a check.
    const vek_scan* scan = nullptr;
};
}  // namespace vekbase::bindings

namespace nanobind::detail {
// Converts one element of the Python sequence by delegating to the regular vek_scan caster and
// keeping only the address. The specialization has to be visible before bind_dataset uses
// std::vector<scan_ref> in a bound signature, since the vector caster picks its element caster at
// that point.
template <>
struct type_caster<vekbase::bindings::scan_ref> {
    // Declares the value member that from_python fills, and supplies the type name used in
    // generated signatures.
    NB_TYPE_CASTER(vekbase::bindings::scan_ref, const_name("VEKScan"))

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        // The class caster accepts None and turns it into a null pointer, so it must be refused
        // first. With this test a list such as [scan, None] fails as an argument mismatch and
        // never reaches the constructor.
        if (src.is_none()) return false;
        // The inner caster only has to live until its pointer is read, because the instance it
        // finds belongs to the Python object. The flags and cleanup list are handed through so
        // that conversion follows the same rules as for an ordinary scan argument.
        make_caster<vekbase::vek_scan> inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        // Asks explicitly for the pointer conversion, which reports a missing instance as null,
        // where the reference conversion would throw; this function is noexcept, so the null has
        // to come back as a plain false.
        value.scan = inner.operator vekbase::vek_scan*();
        return value.scan != nullptr;
    }
};
}  // namespace nanobind::detail

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* class_doc =
    R"(Collection of VEK A-scans pooled from one or more scan cubes, ready for batching, splitting, preprocessing and supervised or unsupervised learning.

Signals are padded to a common length, the spatial provenance of every row
(cube id and position) is tracked, labels are merged across cubes by class
name, and the dataset serializes as a single .h5vekd file.  ``Z`` and ``V``
are None until set.)";

constexpr const char* init_doc = R"(Build a dataset from a list of scans.

Parameters
----------
handlers : sequence of VEKScan
    One or more scans providing data, headers and labels.
pad_value : float
    Value used to pad shorter scans to the common length.
unsupervised : bool or None
    When True labels are discarded; when False labels are required.  None (default) auto-detects: supervised only when all scans are labeled.)";

constexpr const char* train_indices_doc = R"(Row indices of ``X`` used for training.

Returns a fresh copy: in-place numpy mutation is not persisted.)";

constexpr const char* test_indices_doc = R"(Row indices of ``X`` used for testing.

Returns a fresh copy: in-place numpy mutation is not persisted.)";

constexpr const char* preprocess_doc = R"(Apply a preprocessing strategy to ``X`` in place.

Supported strategies: 'lp', 'bp', 'normalize' (mode max/zscore/minmax), 'savgol', 'medfilt', 'gate', 'detrend', 'envelope' or 'moving_average'.  Only the parameters relevant to the chosen strategy are used.)";

constexpr const char* save_doc = R"(Save the dataset to a .h5vekd file.

``X``, the labels (num_samples values of -1 and no names without labels), the
per-cube provenance, the unsupervised flag and ``Z``/``V`` when set are
stored; ``pad_value``, the train/test indices and ``shuffled`` are not.  An
existing file is replaced only once the new one is completely written.

Parameters
----------
path : str
    Destination path; must end with ``.h5vekd`` (compared exactly).)";

constexpr const char* load_doc = R"(Load a dataset from a .h5vekd file.

What the file does not store is reset: ``pad_value`` is 0.0, every row is in
``train_indices``, ``test_indices`` is empty and ``shuffled`` is False.

Parameters
----------
path : str
    Path of the .h5vekd file (the extension is compared exactly).

Returns
-------
VEKDataset
    The dataset read from the file.)";

// Head and tail enclose the shared convert_parameters_doc; bind_dataset joins the three into one
// docstring, so the blank lines at the seams belong to the layout.
constexpr const char* convert_from_paths_head = R"(Convert multiple .h5vek files into a single .h5vekd file.

Reads headers and labels from all files first to pre-size the output, then streams signal data one file at a time to bound memory usage.

)";

constexpr const char* convert_from_paths_tail = R"(

Returns
-------
VEKDataset
    The converted dataset, loaded from ``output_path``.)";

using float_matrix = nb::ndarray<const float, nb::numpy, nb::ndim<2>, nb::c_contig>;

// Turns an assigned NumPy matrix into storage of the dataset's own. An empty optional, which is
// what None becomes, passes through as nullopt and so clears Z or V. Later changes to the caller's
// array do not reach the dataset.
std::optional<array2d<float>> matrix_copy(const std::optional<float_matrix>& m) {
    if (!m) return std::nullopt;
    // The elements can start uninitialized because the copy below overwrites them all. One flat
    // memcpy is enough since float_matrix admits only C-contiguous input; a 3 by 4 matrix is 12
    // floats, or 48 bytes.
    array2d<float> out(m->shape(0), m->shape(1), init::none);
    // A matrix with zero rows or columns may come with a null data pointer, and passing null to
    // memcpy is undefined even for zero bytes, hence the size test.
    if (out.size()) std::memcpy(out.mutable_data(), m->data(), out.size() * sizeof(float));
    return out;
}

/// A writable view of a matrix of the dataset `self` that keeps its storage alive.
numpy_array<float> member_view(array2d<float>& m, nb::handle self) {
    // Holding the storage separately from self matters when a matrix is replaced: after z = ds.Z
    // and ds.Z = other, the array z still points into the old buffer, which only this reference
    // keeps alive.
    return view_array(m.mutable_data(), {m.rows(), m.cols()}, m.storage().storage(), self);
}

// Overload for the matrices that may be unset. It returns None for those and otherwise forwards to
// the overload above; the common return type is nb::object because None and an array have no
// closer one.
nb::object member_view(std::optional<array2d<float>>& m, nb::handle self) {
    if (!m) return nb::none();
    return nb::cast(member_view(*m, self));
}

// Yields the C++ object inside self without copying it. Getters that build views use it because
// they need both the dataset and the Python object that owns it.
vek_dataset& dataset_of(nb::handle self) { return nb::cast<vek_dataset&>(self); }

}  // namespace

// Adds the class to the module in groups that all extend the same cls. Where a lambda returns a
// plain object or a converted array, an explicit nb::sig gives the Python type that could not be
// read from the C++ return type.
void bind_dataset(nb::module_& m) {
    nb::class_<vek_dataset> cls(m, "VEKDataset", class_doc);

    // --- construction and the pooled matrix -------------------------------------------
    cls.def(
           "__init__",
           [](vek_dataset* self, const std::vector<scan_ref>& handlers, float pad_value,
              std::optional<bool> unsupervised) {
               // The constructor takes plain pointers, so the wrappers are stripped here. List
               // order is kept, and the pointers are valid for the duration of the call because
               // the caller's scan objects own their targets.
               std::vector<const vek_scan*> scans;
               scans.reserve(handlers.size());
               for (const scan_ref& h : handlers) scans.push_back(h.scan);
               // nanobind hands __init__ allocated but unconstructed memory, so the object must be
               // built with placement new; assigning through self would use an object that does
               // not exist yet.
               new (self) vek_dataset(scans, pad_value, unsupervised);
           },
           "handlers"_a, "pad_value"_a = 0.0f, "unsupervised"_a.none() = nb::none(),
           nb::sig("def __init__(self, handlers: collections.abc.Sequence[VEKScan], pad_value: float = 0.0, "
                   "unsupervised: bool | None = None) -> None"),
           init_doc)
        .def_prop_ro(
            "X",
            [](nb::handle self) { return member_view(dataset_of(self).X, self); },
            nb::rv_policy::automatic,
            nb::sig("def X(self) -> numpy.typing.NDArray[numpy.float32]"), "Signal matrix (num_samples, maxlen) float32.")
        .def_prop_ro(
            "labels", [](vek_dataset& d) -> vek_labels* { return d.labels ? &*d.labels : nullptr; },
            nb::rv_policy::reference_internal, "Merged labels, or None for unsupervised datasets.")
        .def_prop_ro("unsupervised", [](const vek_dataset& d) { return d.unsupervised; },
                     "Whether the dataset carries no labels.")
        .def_prop_ro("pad_value", [](const vek_dataset& d) { return d.pad_value; }, "Value used to pad shorter scans.")
        .def_prop_ro("num_samples", &vek_dataset::num_samples, "Total number of signals across all cubes.")
        .def_prop_ro("maxlen", &vek_dataset::maxlen, "Common (padded) scan length of ``X``.")
        .def_prop_ro("num_classes", [](const vek_dataset& d) { return d.require_labels().num_classes(); },
                     "Number of labeled classes.")
        .def("copy", [](const vek_dataset& d) { return vek_dataset(d); }, "Return a deep copy of the dataset.");

    // --- provenance and per-cube views --------------------------------------------------
    cls.def_prop_ro("cube_shapes", [](const vek_dataset& d) { return d.cube_shapes; },
                    "Spatial shape ``(nlines, cols)`` of each cube.")
        .def_prop_ro("cube_resolutions", [](const vek_dataset& d) { return d.cube_resolutions; },
                     "Lateral resolution (um/pixel) of each cube.")
        .def_prop_ro("scanlens", [](const vek_dataset& d) { return d.scanlens; }, "Original scan length of each cube.")
        .def_prop_ro(
            "handler_ids",
            [](const vek_dataset& d) {
                // Same walk over the records as in spatial, keeping only the cube id, so entry i
                // here and row i there describe the same signal. The loop writes every slot, which
                // is why the buffer may start uninitialized.
                const auto records = d.spatial_records();
                buffer<std::int32_t> ids(records.size(), init::none);
                for (std::size_t i = 0; i < records.size(); ++i) ids[i] = records[i].idx;
                return fresh_array(std::move(ids));
            },
            nb::rv_policy::automatic, "Cube id of each signal (int32).")
        .def_prop_ro(
            "spatial",
            [](const vek_dataset& d) {
                // The records are taken once and reused for all three columns, so idx, x and y
                // have equal length and the same row order.
                const auto records = d.spatial_records();
                const std::size_t n = records.size();
                // fromarrays wants one array per field, so the array of records is split into
                // separate columns. Two records (0, 0.0, 0.1) and (1, 0.2, 0.3) become idx [0, 1],
                // x [0.0, 0.2] and y [0.1, 0.3].
                buffer<std::int32_t> idx(n, init::none);
                buffer<float> x(n, init::none), y(n, init::none);
                for (std::size_t i = 0; i < n; ++i) {
                    idx[i] = records[i].idx;
                    x[i] = records[i].x;
                    y[i] = records[i].y;
                }
                // A recarray has no counterpart among the nanobind array types, so NumPy itself
                // builds it and the getter returns a generic object.
                nb::object rec = nb::module_::import_("numpy").attr("rec");
                // Names are matched to arrays by position: the order in the tuple and in the names
                // string must change together, or x and y would swap without an error. The three
                // temporary arrays take over the buffers, so nothing is copied on the way into
                // Python.
                return rec.attr("fromarrays")(
                    nb::make_tuple(fresh_array(std::move(idx)), fresh_array(std::move(x)), fresh_array(std::move(y))),
                    "names"_a = "idx,x,y");
            },
            nb::sig("def spatial(self) -> numpy.recarray"),
            "Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.")
        .def_prop_ro(
            "cube_counts",
            [](const vek_dataset& d) {
                // Keys are the positions in cube_shapes, and a dataset without cubes gives an
                // empty dict. Each side is widened to 64 bits before the multiplication: 50000 by
                // 50000 is 2500000000, more than a signed 32-bit product can hold.
                std::map<std::int64_t, std::int64_t> counts;
                for (std::size_t k = 0; k < d.cube_shapes.size(); ++k)
                    counts[static_cast<std::int64_t>(k)] =
                        std::int64_t{d.cube_shapes[k].first} * std::int64_t{d.cube_shapes[k].second};
                return counts;
            },
            "Number of signals per cube id.")
        .def("get_cube_X", [](const vek_dataset& d, std::int32_t idx) { return fresh_array(d.cube_X(idx)); }, "idx"_a,
             nb::sig("def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
             "Cube ``idx`` as a (nlines, cols, scanlen) float32 array.")
        .def_prop_rw(
            "Z", [](nb::handle self) { return member_view(dataset_of(self).Z, self); },
            [](vek_dataset& d, std::optional<float_matrix> z) { d.Z = matrix_copy(z); },
            nb::for_getter(nb::sig("def Z(self) -> numpy.typing.NDArray[numpy.float32] | None")),
            nb::for_getter(nb::rv_policy::automatic), nb::for_setter(nb::arg("value").none()),
            "Transformed feature matrix (float32), or None.")
        .def_prop_rw(
            "V", [](nb::handle self) { return member_view(dataset_of(self).V, self); },
            [](vek_dataset& d, std::optional<float_matrix> v) { d.V = matrix_copy(v); },
            nb::for_getter(nb::sig("def V(self) -> numpy.typing.NDArray[numpy.float32] | None")),
            nb::for_getter(nb::rv_policy::automatic), nb::for_setter(nb::arg("value").none()),
            "Optional extra per-sample vectors (num_samples, features) float32, or None.")
        .def_prop_ro(
            "num_features",
            [](const vek_dataset& d) -> std::optional<std::size_t> {
                // None means that no features are set, which keeps that case apart from a Z that
                // exists but has zero columns.
                if (!d.Z) return std::nullopt;
                return d.Z->cols();
            },
            "Number of columns of ``Z``, or None if not set.")
        .def("get_cube_Z", [](const vek_dataset& d, std::int32_t idx) { return fresh_array(d.cube_Z(idx)); }, "idx"_a,
             nb::sig("def get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
             "Cube ``idx`` of the transformed features ``Z``.")
        .def("get_cube_V", [](const vek_dataset& d, std::int32_t idx) { return fresh_array(d.cube_V(idx)); }, "idx"_a,
             nb::sig("def get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
             "Cube ``idx`` of the extra per-sample vectors ``V``.")
        .def("get_cube_labels",
             [](const vek_dataset& d, std::int32_t idx) { return fresh_array(d.cube_labels(idx)); }, "idx"_a,
             nb::sig("def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]"),
             "Cube ``idx`` labels as a (nlines, cols) int8 array.");

    // --- splits ------------------------------------------------------------------------
    cls.def_prop_rw(
           "train_indices",
           [](const vek_dataset& d) {
               // fresh_array takes over the buffer it is given, so it gets a copy and the dataset
               // keeps its own list. To change the split from Python, edit the returned array and
               // assign it back; the setter then replaces the whole vector.
               return fresh_array(buffer<std::int64_t>::copy_of(d.train_indices.data(), d.train_indices.size()));
           },
           [](vek_dataset& d, int_array_arg<std::int64_t> v) { d.train_indices = std::move(v.values); },
           nb::for_getter(nb::rv_policy::automatic), train_indices_doc)
        .def_prop_rw(
            "test_indices",
            [](const vek_dataset& d) {
                // Works like train_indices. The two setters are independent: assigning one list
                // leaves the other, and the shuffled flag, as they were.
                return fresh_array(buffer<std::int64_t>::copy_of(d.test_indices.data(), d.test_indices.size()));
            },
            [](vek_dataset& d, int_array_arg<std::int64_t> v) { d.test_indices = std::move(v.values); },
            nb::for_getter(nb::rv_policy::automatic), test_indices_doc)
        .def_rw("shuffled", &vek_dataset::shuffled,
                "Whether the last split randomized the sample indices (informational; reset to False on load).");

    // --- labels --------------------------------------------------------------------------
    cls.def_prop_ro("dataset_label_names", [](const vek_dataset& d) { return d.require_labels().label_names; },
                    "The list of class label names (requires labels).")
        .def("class_distribution", [](const vek_dataset& d) { return d.require_labels().class_distribution(); },
             "Counts of each label name across the dataset (requires labels).")
        .def(
            "to_binary",
            [](const vek_dataset& d, const vek_labels::positive_label& positive) {
                // The argument arrives as a variant, so one binding serves both a numeric class
                // value and a class name, and to_binary tells them apart.
                return fresh_array(d.require_labels().to_binary(positive));
            },
            "positive_label"_a,
            nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
            "Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a numeric value or a "
            "name.")
        .def("to_one_hot", [](const vek_dataset& d) { return fresh_array(d.require_labels().to_one_hot()); },
             nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
             "One-hot matrix (num_samples, num_classes) float32.")
        .def(
            "_relabel",
            [](vek_dataset& d, nb::dict mapping) {
                // The whole dict is converted to its native form before the labels are touched, so
                // a mapping whose conversion throws leaves the dataset unchanged.
                const vek_labels::relabel_mapping native = relabel_mapping_from_python(mapping);
                d.require_labels().relabel(native);
            },
            nb::sig("def _relabel(self, mapping: dict, /) -> None"), "Remap the dataset labels according to ``mapping``.");

    // One flat keyword list covers the parameters of all strategies, and the defaults fill those a
    // call does not name. The window sizes and gate bounds are unsigned, so a negative value is
    // already refused during argument conversion.
    cls.def(
        "_preprocess",
        [](vek_dataset& d, const std::string& strategy, double cutoff, double cutoff_low, double cutoff_high, double fs,
           const std::string& mode, std::size_t window_length, std::size_t polyorder, std::size_t kernel_size,
           std::size_t start, std::size_t end, std::size_t window) {
            // The values are matched to preprocess_params by position. Neighbours share a type,
            // such as the four doubles and the sizes after mode, so swapping two of them would
            // still compile and quietly feed a strategy the wrong number; keep this list in step
            // with the struct.
            d.preprocess(strategy, preprocess_params{cutoff, cutoff_low, cutoff_high, fs, mode, window_length,
                                                     polyorder, kernel_size, start, end, window});
        },
        "strategy"_a, "cutoff"_a = 0.0, "cutoff_low"_a = 0.0, "cutoff_high"_a = 0.0, "fs"_a = 0.0,
        "mode"_a = "minmax", "window_length"_a = 5, "polyorder"_a = 2, "kernel_size"_a = 3, "start"_a = 0,
        "end"_a = 0, "window"_a = 5, preprocess_doc);

    // --- the dataset file and the streaming conversion ---------------------------------
    static const std::string convert_from_paths_doc =
        std::string(convert_from_paths_head) + convert_parameters_doc + convert_from_paths_tail;
    // The lambda only reorders the arguments: a method receives the dataset first, while
    // write_h5vekd takes the path first. load has no self and can bind read_h5vekd directly.
    cls.def("save", [](const vek_dataset& d, const std::string& path) { write_h5vekd(path, d); }, "path"_a,
            save_doc)
        .def_static("load", &read_h5vekd, "path"_a, load_doc)
        .def_static(
            "convert_from_paths",
            [](const std::vector<std::string>& input_paths, const std::string& output_path, float pad_value,
               std::optional<bool> unsupervised, const std::optional<nb::callable>& progress) {
                // The conversion writes its result to output_path, and the returned dataset is
                // read back from there. It therefore comes in the state that load gives: whatever
                // load resets is reset here too, and the full matrix is held in memory only from
                // this second step on.
                convert_paths(input_paths, output_path, pad_value, unsupervised, progress);
                return read_h5vekd(output_path);
            },
            "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0f, "unsupervised"_a.none() = nb::none(),
            nb::kw_only(), "progress"_a.none() = nb::none(), convert_from_paths_doc.c_str());
}

}  // namespace vekbase::bindings
