/*
 * Exposes the reading, writing and converting of scan and dataset files to Python as the `io`
 * submodule. Reads take the storage layer's results and move their buffers into NumPy arrays or
 * bound objects, while writes look at the caller's arrays through views and copy only small parts
 * such as labels. Functions that describe a dataset go through an outline, which leaves out the
 * matrices and reports a stored split or provenance through optional outputs that stay empty when
 * the file has none. The conversions share one routine and differ in whether they ask for
 * provenance.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "bindings/convert_python.hpp"
#include "bindings/identity_python.hpp"
#include "bindings/scan_python.hpp"
#include "header/header.hpp"
#include "labels/labels.hpp"
#include "dataset/dataset.hpp"
#include "storage/dataset_file.hpp"
#include "storage/scan_file.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* io_doc = "Reading and writing .h5vek / .h5vekd files.";

constexpr const char* read_h5vek_doc = R"(Read a .h5vek file.

Parameters
----------
path : str
    Path to the .h5vek file.

Returns
-------
tuple
    ``(data, header, labels, starts)``: the int8 signal array of shape
    (n_signals, scanlen), the :class:`VEKHeader`, the :class:`VEKLabels` and
    the per-scan start indices (or None).)";

constexpr const char* write_h5vek_doc =
    R"(Write an int8 signal array plus header, labels and optional starts to a .h5vek file.

An existing file is replaced only once the new one is completely written.

Parameters
----------
path : str
    Path of the .h5vek file to write.
data : numpy.ndarray
    int8 signal array of shape (n_signals, scanlen).
header : VEKHeader
    The acquisition header.
veklabels : VEKLabels
    The per-signal labels and their names.
starts : sequence of int, optional
    Per-scan start indices (int32); None writes no ``starts`` dataset.)";

constexpr const char* read_h5vekd_doc = R"(Read a .h5vekd file as a :class:`VEKDataset`.

Parameters
----------
path : str
    Path of the .h5vekd file (the extension is compared exactly).

Returns
-------
VEKDataset
    The dataset read from the file, with ``pad_value`` 0.0, every row in
    ``train_indices``, no test rows and ``shuffled`` False.)";

// Only the first half of a docstring: it ends in an empty line because `convert_parameters_doc` is
// appended to it when the function is registered.
constexpr const char* convert_head =
    R"(Convert one or more .h5vek files into a .h5vekd dataset, padding to the longest scan length.

Reads headers and labels from all files first to pre-size the output, then
streams the signals into it in blocks of whole chunks of the output, so memory
does not grow with the size of the files.  An existing output file is replaced
only once the new one is completely written.

)";

constexpr const char* write_split_doc = R"(Save a dataset to a .h5vekd file together with its train/test split.

The file is the one :meth:`VEKDataset.save` writes, plus a group ``split``
holding ``train_indices`` and ``test_indices`` (int64) and ``settings`` (one
text saying how the split was drawn).  Readers of the plain layout ignore the
group.  An existing file is replaced only once the new one is completely
written.

Parameters
----------
path : str
    Path of the .h5vekd file (the extension is compared exactly).
dataset : VEKDataset
    The dataset; its ``train_indices`` and ``test_indices`` are stored.
settings : str
    Stored unchanged as ``split/settings``.)";

// The returned `settings` is what tells a stored split from reset indices, as the dataset holds
// indices in both cases.
constexpr const char* read_split_doc = R"(Read a .h5vekd file with the train/test split stored in it.

``path`` names the .h5vekd file (its extension compared exactly).  Returns
``(dataset, settings)``: the :class:`VEKDataset` as :func:`read_h5vekd` reads
it, with ``train_indices`` and ``test_indices`` taken from the file's
``split`` group, and that group's settings text; without a ``split`` group the
indices are reset as :func:`read_h5vekd` resets them and ``settings`` is None.
Every stored index must be a row of ``X``.)";

using read_result =
    std::tuple<numpy_array<std::int8_t>, vek_header, vek_labels, std::optional<numpy_array<std::int32_t>>>;

/// The start list moved into a fresh array (no copy).
numpy_array<std::int32_t> fresh_starts(std::vector<std::int32_t>&& v) {
    // Moving the vector to the heap gives it an address the capsule can own and delete. Its
    // elements stay where they were, so nothing is copied.
    auto held = std::make_unique<std::vector<std::int32_t>>(std::move(v));
    const std::size_t n = held->size();
    // Both the length and the pointer are read before `held` is moved into the capsule. Read
    // within the call below, they could be evaluated after the move, when `held` is already null.
    // An empty list still gets a usable address from `non_null`, with length 0.
    std::int32_t* data = detail::non_null(held->data());
    return numpy_array<std::int32_t>(data, {n}, detail::owning_capsule(std::move(held)));
}

// Hands each part of the file contents to Python by moving it out of `c`, which is a local and is
// not used afterwards.
read_result read(const std::string& path) {
    scan_file_contents c = read_h5vek(path);
    std::optional<numpy_array<std::int32_t>> starts;
    // A file without starts gives None, while a start list that is present but has no entries
    // gives an array of length 0.
    if (c.starts) starts = fresh_starts(std::move(*c.starts));
    return {fresh_array(std::move(c.data)), std::move(c.header), std::move(c.labels), std::move(starts)};
}

// The array type admits only two-dimensional, C-ordered int8 data, so the view below can take the
// pointer and the two extents without looking at strides. `data` keeps the memory alive until the
// writer is done.
void write(const std::string& path, const nb::ndarray<const std::int8_t, nb::numpy, nb::ndim<2>, nb::c_contig>& data,
           const vek_header& header, const vek_labels& veklabels, starts_arg starts) {
    // The writer only reads the samples, and no Python code runs while it does:
    // a view serves where a copy would cost a pass over the whole matrix.
    const auto m = array2d<std::int8_t>::view(data.data(), data.shape(0), data.shape(1));
    const vek_header h = header;
    const vek_labels l = veklabels;  // a copy, built as label sets are
    write_h5vek(path, m, h, l, take_starts(starts));
}

/// A file's provenance group as {'samplerate': [...], 'tzero': [...], 'source': [...]}, or None.
nb::object provenance_dict(const std::optional<cube_provenance>& p) {
    // None stands for a file without the group, so callers can tell it from a group whose lists
    // are empty.
    if (!p) return nb::none();
    // The three lists run in parallel: entry i of each describes cube i.
    nb::dict d;
    d["samplerate"] = nb::cast(p->samplerate);
    d["tzero"] = nb::cast(p->tzero);
    d["source"] = nb::cast(p->source);
    return d;
}

using provenance_arg = std::optional<std::tuple<std::vector<double>, std::vector<std::int64_t>, std::vector<std::string>>>;

/// Everything a dataset file says about itself but its matrices, for tools that
/// must not read gigabytes to describe a file.  `full` adds what a reader of
/// its rows needs from the same opening: the label values, the stored split and
/// the identity of the version read.
nb::dict dataset_info(const std::string& path, bool full) {
    // Both stay empty unless the reader finds the matching group in the file, and their presence
    // decides between a value and None further down.
    std::optional<std::string> settings;
    std::optional<cube_provenance> provenance;
    // With `full` false no place is given for the settings, so they remain empty; provenance is
    // asked for either way. Everything reported below comes from this one call, so the parts
    // cannot stem from different versions of the file.
    dataset_file_outline o = read_h5vekd_outline(path, full ? &settings : nullptr, &provenance);
    const vek_dataset& d = o.dataset;
    // Z and V are optional in a file: extents of (200, 64) become the tuple (200, 64), absent ones
    // None. The explicit `nb::object` gives both branches of the conditional the same type.
    auto extents = [](const std::optional<std::pair<std::size_t, std::size_t>>& e) -> nb::object {
        return e ? nb::object(nb::make_tuple(e->first, e->second)) : nb::none();
    };
    nb::dict info;
    info["X"] = nb::make_tuple(o.x.first, o.x.second);
    info["Z"] = extents(o.z);
    info["V"] = extents(o.v);
    info["unsupervised"] = d.unsupervised;
    // A dataset without labels reports None here and for the distribution, as there is no label
    // set to ask.
    info["label_names"] = d.labels ? nb::cast(d.labels->label_names) : nb::none();
    info["class_distribution"] = d.labels ? nb::cast(d.labels->class_distribution()) : nb::none();
    info["cube_shapes"] = nb::cast(d.cube_shapes);
    info["cube_resolutions"] = nb::cast(d.cube_resolutions);
    info["scanlens"] = nb::cast(d.scanlens);
    info["provenance"] = provenance_dict(provenance);
    if (full) {
        // The label buffer belongs to the outline, which is destroyed when this function returns,
        // and `d` is a const reference, so the values cannot be moved out. The array gets its own
        // copy, at one byte per row.
        info["labels"] = d.labels ? nb::cast(fresh_array(buffer<std::int8_t>::copy_of(d.labels->labels.data(),
                                                                                     d.labels->labels.size())))
                                  : nb::none();
        // Whether the settings text is present decides this, not the indices, since the dataset's
        // index lists exist without a stored split too.
        info["split"] = settings ? nb::object(nb::make_tuple(nb::cast(d.train_indices), nb::cast(d.test_indices),
                                                             *settings))
                                 : nb::none();
        info["identity"] = as_tuple(o.identity);
    }
    return info;
}

using float_rows = nb::ndarray<const float, nb::numpy, nb::ndim<2>, nb::c_contig>;
using label_values = nb::ndarray<const std::int8_t, nb::numpy, nb::ndim<1>, nb::c_contig>;

// Writes rows straight from NumPy memory, without a `VEKDataset` having to be built first. X is
// only viewed, so a large matrix is not duplicated here.
void write_rows(const std::string& path, const float_rows& X, const std::optional<label_values>& labels,
                std::vector<std::string> label_names,
                const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                bool unsupervised) {
    const auto m = array2d<float>::view(X.data(), X.shape(0), X.shape(1));
    // Stays empty when no labels are passed, and in that case `label_names` is not used.
    std::optional<vek_labels> l;
    if (labels) {
        // With X of shape (5, 64), labels of length 4 are refused before the output path is
        // touched. The exception reaches Python as a ValueError.
        if (labels->shape(0) != X.shape(0))
            throw std::invalid_argument("labels must hold one value per row of X");
        // The label set owns its buffer, whereas the argument only lends its memory, hence the
        // copy. The names were taken by value and can be moved.
        l = vek_labels(buffer<std::int8_t>::copy_of(labels->data(), labels->shape(0)), std::move(label_names));
    }
    write_h5vekd(path, m, l, cube_shapes, cube_resolutions, scanlens, unsupervised, std::nullopt, std::nullopt);
}

}  // namespace

// Creates the submodule that `bind_files` later looks up and extends, so this has to run before
// it.
void bind_io(nb::module_& m) {
    nb::module_ io = m.def_submodule("io", io_doc);
    io.def("read_h5vek", &read, "path"_a, read_h5vek_doc);
    io.def("write_h5vek", &write, "path"_a, "data"_a, "header"_a, "veklabels"_a, "starts"_a = nb::none(),
           write_h5vek_doc);
    io.def("read_h5vekd", &read_h5vekd, "path"_a, read_h5vekd_doc);
    // Static, because the registration below is given a bare pointer into this string: the joined
    // text must not disappear when the function returns.
    static const std::string convert_doc = std::string(convert_head) + convert_parameters_doc;
    // The arguments after `kw_only` must be named in Python, so a progress callable passed by
    // position is rejected instead of being taken for another option.
    io.def(
        "convert_h5vek_to_h5vekd",
        [](const std::vector<std::string>& input_paths, const std::string& output_path, float pad_value,
           std::optional<bool> unsupervised, const std::optional<nb::callable>& progress) {
            // Leaves out the provenance flag that `_convert` sets, which is the only difference
            // between the two functions apart from their names and docstrings.
            convert_paths(input_paths, output_path, pad_value, unsupervised, progress);
        },
        "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0f,
           "unsupervised"_a.none() = nb::none(), nb::kw_only(), "progress"_a.none() = nb::none(),
           convert_doc.c_str());
    // Passes false for `full`, so the label values, the split and the identity are left out of the
    // dictionary.
    io.def("_h5vekd_info", [](const std::string& path) { return dataset_info(path, false); }, "path"_a,
           "Shapes, labels and provenance of a .h5vekd file, read without its matrices.");
    io.def("write_h5vekd_split", &write_h5vekd_split, "path"_a, "dataset"_a, "settings"_a, write_split_doc);
    io.def(
        "read_h5vekd_split",
        [](const std::string& path) {
            // The result is a C++ struct with no Python counterpart here, so its two members are
            // moved into a pair, which arrives in Python as a tuple. Moving matters because the
            // dataset holds whole matrices.
            dataset_with_split r = read_h5vekd_split(path);
            return std::make_pair(std::move(r.dataset), std::move(r.settings));
        },
        "path"_a, read_split_doc);

    // Registered after everything specified: the pieces a reader and a writer of
    // training shards need without going through a whole in-memory dataset.
    io.def("_write_h5vekd_rows", &write_rows, "path"_a, "X"_a, "labels"_a.none(), "label_names"_a, "cube_shapes"_a,
           "cube_resolutions"_a, "scanlens"_a, "unsupervised"_a,
           "Write a .h5vekd file from its fields (X float32, labels int8 or None, provenance lists); an "
           "existing file is replaced only once the new one is complete.");
    io.def(
        "_h5vekd_split",
        [](const std::string& path) -> nb::object {
            std::optional<std::string> settings;
            const vek_dataset d = read_h5vekd_outline(path, &settings).dataset;
            // Checked before the indices are used: without a stored split they are not something
            // the file recorded, and returning them would pass them off as a saved split.
            if (!settings) return nb::none();
            return nb::make_tuple(nb::cast(d.train_indices), nb::cast(d.test_indices), *settings);
        },
        "path"_a,
        "The stored split of a .h5vekd file, read without its matrices: (train_indices, test_indices, "
        "settings), or None for a file without one.");
    // Callers that need labels, split and identity together should use this instead of separate
    // calls, between which the file could be replaced.
    io.def(
        "_h5vekd_outline", [](const std::string& path) { return dataset_info(path, true); }, "path"_a,
        "What _h5vekd_info reports, with 'labels' (int8 values, or None), 'split' (as _h5vekd_split gives it) "
        "and 'identity' (of the version read), all from one opening of the file.");

    // Where each cube came from (sampling rate, time origin, source file), kept
    // in a group `provenance` that readers of the plain layout ignore.
    io.def(
        "_write_h5vekd",
        [](const std::string& path, const vek_dataset& d, const std::optional<std::string>& settings,
           const provenance_arg& provenance) {
            // Remains empty when the caller gives no provenance, and the writer is then told so by
            // the empty optional.
            std::optional<cube_provenance> p;
            // The tuple is unpacked by position into sampling rates, time origins and sources, the
            // order of the struct's fields. The lengths are not compared with the number of cubes
            // at this point.
            if (provenance) p = cube_provenance{std::get<0>(*provenance), std::get<1>(*provenance), std::get<2>(*provenance)};
            write_h5vekd_with(path, d, settings, p);
        },
        "path"_a, "dataset"_a, "settings"_a.none() = nb::none(), "provenance"_a.none() = nb::none(),
        "Save a dataset to a .h5vekd file with, when given, its split (as ``write_h5vekd_split``) and its "
        "provenance ``(samplerates, tzeros, sources)``, one entry per cube, in a group ``provenance``; an existing "
        "file is replaced only once the new one is complete.");
    io.def(
        "_h5vekd_provenance",
        [](const std::string& path) {
            std::optional<cube_provenance> provenance;
            // Called only for its third argument: the returned outline is dropped, and the null
            // pointer says that no split settings are wanted.
            read_h5vekd_outline(path, nullptr, &provenance);
            return provenance_dict(provenance);
        },
        "path"_a,
        "The provenance group of a .h5vekd file, read without its matrices: {'samplerate': MHz, 'tzero': ns, "
        "'source': paths}, one entry per cube, or None for a file without one.");
    // Static for the same reason as `convert_doc`: its pointer is passed on below. Both texts end
    // in the shared parameter description, so a change there shows in both functions.
    static const std::string convert_provenance_doc =
        std::string("The conversion of ``convert_h5vek_to_h5vekd``, adding a group ``provenance`` of each file's "
                    "sampling rate (MHz), time origin (ns) and path.\n\n") +
        convert_parameters_doc;
    io.def(
        "_convert",
        [](const std::vector<std::string>& input_paths, const std::string& output_path, float pad_value,
           std::optional<bool> unsupervised, const std::optional<nb::callable>& progress) {
            // The final `true` asks for the provenance group. No expected versions are passed,
            // unlike in `_convert_h5vek_to_h5vekd_versions`, so the inputs are not held to
            // identities the caller checked earlier.
            convert_paths(input_paths, output_path, pad_value, unsupervised, progress, true);
        },
        "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0f, "unsupervised"_a.none() = nb::none(), nb::kw_only(),
        "progress"_a.none() = nb::none(), convert_provenance_doc.c_str());
}

}  // namespace vekbase::bindings
