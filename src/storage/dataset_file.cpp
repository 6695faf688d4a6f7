/*
 * Writes and reads the .h5vekd dataset file: the float matrix X, optional Z and V, labels,
 * per-cube metadata, and optional split and provenance groups. The whole-dataset writers funnel
 * into write_dataset_file, which builds the file inside one write_file_replacing callback. The
 * float-matrix and metadata writers are also called by the streaming conversion, so both routes
 * produce the same layout. The readers funnel into read_dataset_file, which takes the extents of X
 * first because labels, cube shapes and split indices are checked against them. Optional parts are
 * recognised by whether their link exists, and a part that is present but inconsistent makes the
 * read throw instead of being ignored.
 */
#include "storage/dataset_file.hpp"

#include <H5Cpp.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "common/buffer.hpp"
#include "storage/chunk_codec.hpp"
#include "storage/dataset_layout.hpp"
#include "storage/hdf5_util.hpp"
#include "storage/replace_file.hpp"

namespace vekbase {

namespace {

/// All values of a dataset of any rank as T, after `check` accepted its type.
template <class T, class Check>
buffer<T> read_values(const H5::DataSet& ds, const std::string& name, const std::string& context, Check&& check) {
    // The check runs before the read because HDF5 converts between numeric types by itself: a
    // float dataset read as integers would lose its fractions without an error.
    check(ds, name, context);
    return read_all_values<buffer<T>>(ds, name, context);
}

/// A rank-1 or rank-2 contiguous dataset of `n` rows holding `values` (nothing
/// written when empty).
void write_contiguous(H5::Group& loc, const std::string& name, const H5::PredType& type, const void* values,
                      std::size_t n, std::size_t cols = 0) {
    // With cols at 0 the rank is 1 and HDF5 looks at dims[0] alone; otherwise the dataset is n x
    // cols and `values` must hold n * cols elements in row order.
    const hsize_t dims[2] = {n, cols};
    H5::DataSpace space(cols ? 2 : 1, dims);
    H5::DataSet ds = loc.createDataSet(name, type, space);
    // An empty dataset is still created, with extent 0, so a file without cubes carries the same
    // set of names as one with cubes.
    if (n > 0) ds.write(values, type);
}

// Checks run from class to element count to the read itself, since the destination is a single
// byte on the stack. The count does not depend on rank, so a scalar and a one-element 1-D dataset
// are both accepted.
bool read_unsupervised(const H5::H5File& file, const std::string& context) {
    H5::DataSet ds = open_local_dataset(file, "unsupervised", context);
    // A flag written by h5py from a NumPy bool is an enum over int8.
    const H5T_class_t c = ds.getTypeClass();
    if (c != H5T_INTEGER && c != H5T_ENUM)
        throw std::runtime_error(context + ": 'unsupervised' must be an integer dataset");
    // One value is read into one byte: more would be written past it.
    const std::size_t n = dataset_element_count(ds, "unsupervised", context);
    if (n != 1)
        throw std::runtime_error(context + ": 'unsupervised' holds " + std::to_string(n) + " values instead of one");
    std::uint8_t flag = 0;
    ds.read(&flag, H5::PredType::NATIVE_UINT8);
    // Nonzero means unsupervised, so a flag stored as something other than 1 still counts.
    return flag != 0;
}

// Returns one (lines, columns) pair per row of the dataset. Only the layout is judged here: rank,
// integer type and width. Whether the extents are non-negative and add up to the rows of X is left
// to check_cube_shapes, which needs the row count.
std::vector<std::pair<std::int32_t, std::int32_t>> read_cube_shapes(const H5::H5File& file,
                                                                    const std::string& context) {
    H5::DataSet ds = open_local_dataset(file, "cube_shapes", context);
    const std::vector<hsize_t> dims = dataset_extents(ds);
    // The rank is tested first because dims[1] is read below and a 1-D dataset has no such entry.
    if (dims.size() != 2) throw std::runtime_error("'cube_shapes' dataset must be 2-D");
    require_integer_dataset(ds, "cube_shapes", context);
    // Rows are read as pairs, so any other width would misplace every value.
    if (dims[1] != 2)
        throw std::runtime_error(context + ": 'cube_shapes' must have 2 columns (nlines, cols), not " +
                                 std::to_string(dims[1]));
    const auto flat = read_values<std::int32_t>(ds, "cube_shapes", context,
                                                [](const auto&...) {});  // its type was checked above
    // The values arrive row by row, so 10, 20, 5, 8 become the pairs {10, 20} and {5, 8}. The
    // width check above guarantees an even count.
    std::vector<std::pair<std::int32_t, std::int32_t>> shapes(flat.size() / 2);
    for (std::size_t k = 0; k < shapes.size(); ++k) shapes[k] = {flat[2 * k], flat[2 * k + 1]};
    return shapes;
}

/// The cubes' grids must describe the rows of X one by one, as they do in every
/// dataset built from scans: the per-cube views and the per-row provenance
/// (one record per grid point, however many that makes) rely on it.
void check_cube_shapes(const std::vector<std::pair<std::int32_t, std::int32_t>>& shapes, std::size_t x_rows,
                       const std::string& context) {
    // Summed in 64 unsigned bits and compared with X once, after the last cube. Shapes {10, 20}
    // and {5, 8} describe 200 + 40 = 240 signals, so X must have 240 rows. An empty list describes
    // 0 and fits only an X without rows.
    std::uint64_t signals = 0;
    for (const auto& [nlines, cols] : shapes) {
        // Negative extents must be refused before the casts below: two of them would otherwise
        // multiply to a plausible count, or one would turn into a huge unsigned number.
        if (nlines < 0 || cols < 0)
            throw std::runtime_error(context + ": 'cube_shapes' holds a negative extent (" + std::to_string(nlines) +
                                     " x " + std::to_string(cols) + ")");
        const auto n = static_cast<std::uint64_t>(nlines) * static_cast<std::uint64_t>(cols);  // below 2^62
        // The sum saturates instead of wrapping, as a wrapped total could happen to equal the rows
        // of X. Once at the maximum it stays there: adding 0 leaves it, and adding more overflows
        // again.
        if (__builtin_add_overflow(signals, n, &signals)) signals = UINT64_MAX;
    }
    if (signals != x_rows)
        throw std::runtime_error(context + ": 'cube_shapes' describes " + std::to_string(signals) +
                                 " signals for the " + std::to_string(x_rows) + " rows of 'X'");
}

// Copies the elements, because the dataset and provenance fields are std::vector while the HDF5
// reads fill a buffer.
template <class T>
std::vector<T> to_vector(const buffer<T>& b) {
    return std::vector<T>(b.begin(), b.end());
}

}  // namespace

// --- the float rule and float matrices -----------------------------------------------------

std::size_t float_rows_per_chunk(std::size_t rows, std::size_t cols) {
    // Chunks hold as many whole rows as fit in 1 MiB, capped at the rows there are. With 1000
    // columns a row takes 4000 bytes, so a chunk gets 1048576 / 4000 = 262 rows, or 100 if the
    // matrix has just 100. The conversion calls this function with the same sizes to align its
    // blocks with the chunks, so the result must depend on nothing but the two arguments.
    constexpr std::size_t chunk_bytes = 1048576;
    // A row wider than 262144 floats gets a chunk of its own, larger than 1 MiB. Testing this by
    // division keeps the product below from overflowing and the quotient from reaching 0. Empty
    // matrices also get 1, since HDF5 refuses a chunk extent of 0 and the division needs nonzero
    // columns.
    if (rows == 0 || cols == 0 || cols > chunk_bytes / sizeof(float)) return 1;
    return std::min(rows, chunk_bytes / (sizeof(float) * cols));
}

// Rank and type are settled before the values are read: integers pass or fail by
// require_number_dataset, and accepted values arrive as float32.
array2d<float> read_float_matrix(const H5::DataSet& ds, const std::string& name, const std::string& context) {
    if (dataset_extents(ds).size() != 2) throw std::runtime_error("expected a 2-D dataset");
    require_number_dataset(ds, name, context);
    return read_matrix<float>(ds, name, context);
}

// Creates the dataset at its final size and leaves the rows to the caller, who may write them in
// several calls of write_matrix_rows. That is what lets the conversion stream X without holding it
// whole.
H5::DataSet create_float_matrix(H5::Group& loc, const std::string& name, std::size_t rows, std::size_t cols) {
    return create_matrix_dataset<float>(loc, name, rows, cols, float_rows_per_chunk(rows, cols), deflate_level);
}

void write_float_matrix(H5::Group& loc, const std::string& name, const array2d<float>& m) {
    H5::DataSet ds = create_float_matrix(loc, name, m.rows(), m.cols());
    // The whole matrix goes out in one call, beginning at row 0.
    write_matrix_rows(ds, m.data(), m.rows(), m.cols(), 0);
}

// Writes everything a plain dataset file holds besides its matrices. The struct only borrows its
// data, so what it points to must stay alive for the call, and the pointers to names, shapes,
// resolutions and scan lengths must be set because they are dereferenced directly. Counts are not
// compared with X here; the reader does that for labels and shapes.
void write_dataset_metadata(H5::Group& loc, const dataset_metadata& m) {
    write_vector_dataset(loc, "labels", H5::PredType::NATIVE_INT8, m.labels, m.n_labels);
    write_string_dataset(loc, "label_names", *m.label_names);
    // The pairs are flattened explicitly, line count first, so the file does not depend on how
    // std::pair is laid out. Two cubes {10, 20} and {5, 8} give 10, 20, 5, 8, written as 2 rows of
    // 2 columns.
    std::vector<std::int32_t> shapes;
    shapes.reserve(2 * m.cube_shapes->size());
    for (const auto& [nlines, cols] : *m.cube_shapes) {
        shapes.push_back(nlines);
        shapes.push_back(cols);
    }
    write_contiguous(loc, "cube_shapes", H5::PredType::NATIVE_INT32, shapes.data(), m.cube_shapes->size(), 2);
    write_contiguous(loc, "cube_resolutions", H5::PredType::NATIVE_DOUBLE, m.cube_resolutions->data(),
                     m.cube_resolutions->size());
    write_contiguous(loc, "scanlens", H5::PredType::NATIVE_INT32, m.scanlens->data(), m.scanlens->size());
    // Stored as one scalar byte holding 0 or 1, which meets the single-value rule of
    // read_unsupervised.
    const std::uint8_t flag = m.unsupervised ? 1 : 0;
    H5::DataSet ds = loc.createDataSet("unsupervised", H5::PredType::NATIVE_UINT8, H5::DataSpace(H5S_SCALAR));
    ds.write(&flag, H5::PredType::NATIVE_UINT8);
}

void write_provenance(H5::Group& loc, const cube_provenance& p, std::size_t cubes) {
    // The three lists are matched by position to the cubes, so a missing entry would attach values
    // to the wrong cube. The test comes before the group is created, and it also covers the writes
    // below, which use `cubes` as the length of the vectors.
    if (p.samplerate.size() != cubes || p.tzero.size() != cubes || p.source.size() != cubes)
        throw std::invalid_argument("provenance: " + std::to_string(p.samplerate.size()) + " sampling rates, " +
                                    std::to_string(p.tzero.size()) + " time origins and " +
                                    std::to_string(p.source.size()) + " sources for " + std::to_string(cubes) +
                                    " cubes; give one of each per cube");
    H5::Group group = loc.createGroup("provenance");
    write_vector_dataset(group, "samplerate", H5::PredType::NATIVE_DOUBLE, p.samplerate.data(), cubes);
    write_vector_dataset(group, "tzero", H5::PredType::NATIVE_INT64, p.tzero.data(), cubes);
    write_string_dataset(group, "source", p.source);
}

// --- the dataset file ------------------------------------------------------------------------

void check_dataset_extension(const std::string& path, const char* message) {
    // The comparison is case-sensitive and sees the last extension only: "a.b.h5vekd" passes,
    // "a.H5VEKD" does not. A file named just ".h5vekd" is refused too, because std::filesystem
    // treats a leading dot as part of the name and reports no extension.
    if (std::filesystem::path(path).extension() != ".h5vekd") throw std::invalid_argument(message);
}

namespace {

/// A dataset's train/test split as the file keeps it: in a group the plain
/// layout's readers never open, so a file with a split stays a plain dataset file.
struct split_objects {
    // These are borrowed from the dataset and the settings string, which must outlive the write.
    // write_split dereferences all three, so a split is described completely or not at all.
    const std::vector<std::int64_t>* train = nullptr;
    const std::vector<std::int64_t>* test = nullptr;
    const std::string* settings = nullptr;
};

// The names and types here must stay in step with read_split, which looks them up as paths below
// "split" and requires integer indices.
void write_split(H5::Group& file, const split_objects& split) {
    H5::Group group = file.createGroup("split");
    write_vector_dataset(group, "train_indices", H5::PredType::NATIVE_INT64, split.train->data(),
                         split.train->size());
    write_vector_dataset(group, "test_indices", H5::PredType::NATIVE_INT64, split.test->data(), split.test->size());
    // The braces make a list of one text; read_split refuses any other number.
    write_string_dataset(group, "settings", {*split.settings});
}

/// The writer behind write_h5vekd, write_h5vekd_split and write_h5vekd_with
/// (`split` null: no split group; `provenance` null: no provenance group).
void write_dataset_file(const std::string& path, const array2d<float>& X, const std::optional<vek_labels>& labels,
                        const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                        const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                        bool unsupervised, const std::optional<array2d<float>>& Z,
                        const std::optional<array2d<float>>& V, const split_objects* split,
                        const cube_provenance* provenance = nullptr) {
    // Checked first, so a wrong path is refused before memory is filled or a file is touched.
    check_dataset_extension(path, "Path must end with .h5vekd");
    // Without labels the file still holds one (unlabeled) value per row.
    buffer<std::int8_t> unlabeled;
    // Declared at function level, like `unlabeled`, because meta keeps a pointer to it that the
    // writing callback follows later.
    const std::vector<std::string> no_names;
    if (!labels) {
        // The buffer starts uninitialised, so the fill on the next line is required. One value per
        // row keeps the file readable when `unsupervised` is false, where the reader compares a
        // non-empty label list with the rows of X.
        unlabeled = buffer<std::int8_t>(X.rows(), init::none);
        std::fill(unlabeled.begin(), unlabeled.end(), vek_labels::LABEL_UNLABELED);
    }
    // Holds pointers into the arguments or the two locals above, so nothing is copied, and none of
    // them may be changed or released before the callback has run.
    dataset_metadata meta;
    meta.labels = labels ? labels->labels.data() : unlabeled.data();
    meta.n_labels = labels ? labels->labels.size() : unlabeled.size();
    meta.label_names = labels ? &labels->label_names : &no_names;
    meta.cube_shapes = &cube_shapes;
    meta.cube_resolutions = &cube_resolutions;
    meta.scanlens = &scanlens;
    meta.unsupervised = unsupervised;

    // The complete content is produced inside this callback. An exception from one of the steps,
    // such as a provenance list that does not match the cubes, leaves through
    // write_file_replacing. Z, V and both groups are written only when given, because the reader
    // takes the presence of the link as the sign that the part exists.
    write_file_replacing(path, "write_h5vekd", [&](H5::H5File& file) {
        write_float_matrix(file, "X", X);
        write_dataset_metadata(file, meta);
        if (Z) write_float_matrix(file, "Z", *Z);
        if (V) write_float_matrix(file, "V", *V);
        if (split) write_split(file, *split);
        if (provenance) write_provenance(file, *provenance, cube_shapes.size());
    });
}

}  // namespace

void write_h5vekd(const std::string& path, const array2d<float>& X, const std::optional<vek_labels>& labels,
                  const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                  const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                  bool unsupervised, const std::optional<array2d<float>>& Z, const std::optional<array2d<float>>& V) {
    // No split and no provenance are passed on, so the result is a plain dataset file.
    write_dataset_file(path, X, labels, cube_shapes, cube_resolutions, scanlens, unsupervised, Z, V, nullptr);
}

// The train and test indices of `d` are not stored by this overload. Reading the file back puts
// all rows of X in the training set.
void write_h5vekd(const std::string& path, const vek_dataset& d) {
    write_h5vekd(path, d.X, d.labels, d.cube_shapes, d.cube_resolutions, d.scanlens, d.unsupervised, d.Z, d.V);
}

void write_h5vekd_split(const std::string& path, const vek_dataset& d, const std::string& settings) {
    // Points into `d` and `settings`, both owned by the caller and alive until the write returns.
    const split_objects split{&d.train_indices, &d.test_indices, &settings};
    write_dataset_file(path, d.X, d.labels, d.cube_shapes, d.cube_resolutions, d.scanlens, d.unsupervised, d.Z, d.V,
                       &split);
}

void write_h5vekd_with(const std::string& path, const vek_dataset& d, const std::optional<std::string>& settings,
                       const std::optional<cube_provenance>& provenance) {
    // Kept outside the `if` so that the pointer passed below refers to an object that still
    // exists. The settings text decides whether a split is written: without it the indices of `d`
    // are left out, even if they are filled.
    std::optional<split_objects> split;
    if (settings) split = split_objects{&d.train_indices, &d.test_indices, &*settings};
    write_dataset_file(path, d.X, d.labels, d.cube_shapes, d.cube_resolutions, d.scanlens, d.unsupervised, d.Z, d.V,
                       split ? &*split : nullptr, provenance ? &*provenance : nullptr);
}

namespace {

/// Row indices of X from the dataset `name` (a path inside the split group): a
/// 1-D integer dataset whose every value is a row of X (any other value would
/// index past the matrix).
std::vector<std::int64_t> read_split_indices(const H5::H5File& file, const std::string& name, std::size_t x_rows,
                                             const std::string& context) {
    const H5::DataSet ds = open_local_dataset(file, name, context);
    if (dataset_extents(ds).size() != 1) throw std::runtime_error(context + ": " + quoted(name) + " must be 1-D");
    // The type check is passed in, so a dataset of fractional indices is refused instead of being
    // truncated to whole rows.
    const auto values = read_values<std::int64_t>(ds, name, context, require_integer_dataset);
    // The sign is tested before the cast to unsigned. With 100 rows the values 0 to 99 pass, while
    // -1 and 100 are refused. Order and repeated values are kept as stored.
    for (const std::int64_t v : values)
        if (v < 0 || static_cast<std::uint64_t>(v) >= x_rows)
            throw std::runtime_error(context + ": " + quoted(name) + " holds the row " + std::to_string(v) +
                                     ", outside the " + std::to_string(x_rows) + " rows of 'X'");
    return to_vector(values);
}

/// The split group, when the file has one: its indices go into `d`, its
/// settings text is returned.
std::optional<std::string> read_split(const H5::H5File& file, vek_dataset& d, std::size_t x_rows,
                                      const std::string& context) {
    // Without the group `d` keeps the indices it came with, and the empty result tells the caller
    // that no split was stored.
    if (!has_local_link(file, "split", context)) return std::nullopt;
    open_local_group(file, "split", context);  // a hard-linked group, so the paths below stay in this file
    // Both lists and the settings are read into locals first; `d` is changed after the last check,
    // so a failure does not leave it with half a split.
    std::vector<std::int64_t> train = read_split_indices(file, "split/train_indices", x_rows, context);
    std::vector<std::int64_t> test = read_split_indices(file, "split/test_indices", x_rows, context);
    std::vector<std::string> settings =
        read_string_dataset(open_local_dataset(file, "split/settings", context), "split/settings", context);
    if (settings.size() != 1)
        throw std::runtime_error(context + ": 'split/settings' holds " + std::to_string(settings.size()) +
                                 " texts instead of one");
    d.train_indices = std::move(train);
    d.test_indices = std::move(test);
    // The explicit move is needed because an element of a vector is not moved automatically on
    // return, and the text would be copied.
    return std::move(settings[0]);
}

/// A 1-D dataset of the provenance group holding one value per cube.
template <class T, class Check>
buffer<T> read_provenance_values(const H5::H5File& file, const std::string& name, std::size_t cubes,
                                 const std::string& context, Check&& check) {
    // Rank first, then type through `check`, then the count. The count must equal the cubes
    // because entry k belongs to cube k; two values for three cubes would leave the assignment
    // unclear.
    const H5::DataSet ds = open_local_dataset(file, name, context);
    if (dataset_extents(ds).size() != 1) throw std::runtime_error(context + ": " + quoted(name) + " must be 1-D");
    buffer<T> values = read_values<T>(ds, name, context, check);
    if (values.size() != cubes)
        throw std::runtime_error(context + ": " + quoted(name) + " holds " + std::to_string(values.size()) +
                                 " values for " + std::to_string(cubes) + " cubes");
    return values;
}

/// The provenance group, when the file has one, checked against the cubes.
std::optional<cube_provenance> read_provenance(const H5::H5File& file, std::size_t cubes,
                                               const std::string& context) {
    // An absent group is normal and gives an empty result. Once the group exists, its three
    // datasets are all required.
    if (!has_local_link(file, "provenance", context)) return std::nullopt;
    open_local_group(file, "provenance", context);  // a hard-linked group, so the paths below stay in this file
    cube_provenance p;
    p.samplerate = to_vector(read_provenance_values<double>(file, "provenance/samplerate", cubes, context,
                                                            require_number_dataset));
    p.tzero = to_vector(read_provenance_values<std::int64_t>(file, "provenance/tzero", cubes, context,
                                                             require_integer_dataset));
    const H5::DataSet sources = open_local_dataset(file, "provenance/source", context);
    p.source = read_string_dataset(sources, "provenance/source", context);
    // Texts are read through a different helper than the numbers, so their count is compared here
    // separately.
    if (p.source.size() != cubes)
        throw std::runtime_error(context + ": 'provenance/source' holds " + std::to_string(p.source.size()) +
                                 " texts for " + std::to_string(cubes) + " cubes");
    return p;
}

/// The reader behind read_h5vekd, read_h5vekd_outline and read_h5vekd_split.
/// With `outline` the matrices X, Z and V are checked but not read; their
/// extents go to `outline`.  With `split` the split group is read as well, with
/// `provenance` the provenance group.
vek_dataset read_dataset_file(const std::string& path, dataset_file_outline* outline,
                              std::optional<std::string>* split = nullptr,
                              std::optional<cube_provenance>* provenance = nullptr) {
    // Outside the try block, so a wrong extension reaches the caller as the plain invalid_argument
    // it was thrown as.
    check_dataset_extension(path, "Path must end with .h5vekd");
    const std::string context = "read_h5vekd(" + path + ")";
    hdf5_quiet quiet;
    try {
        H5::H5File file = open_for_reading(path, context);
        // Taken from the file handle that the rest of the read uses, so the identity belongs to
        // the version whose values are returned, even if the path is replaced meanwhile.
        if (outline) outline->identity = identity_of(file, context);
        vek_dataset d;
        // A matrix, or under `outline` only its checked extents.
        auto matrix = [&](const char* name, array2d<float>& m) -> std::optional<std::pair<std::size_t, std::size_t>> {
            // An empty result means the matrix is absent, which differs from a present matrix with
            // no rows.
            if (!has_local_link(file, name, context)) return std::nullopt;
            const H5::DataSet ds = open_local_dataset(file, name, context);
            if (!outline) {
                m = read_float_matrix(ds, name, context);
                return std::pair{m.rows(), m.cols()};
            }
            // The same two conditions as in read_float_matrix, so an outline refuses a matrix of
            // wrong rank or type just as a full read does.
            const auto extents = dataset_extents(ds);
            if (extents.size() != 2) throw std::runtime_error("expected a 2-D dataset");
            require_number_dataset(ds, name, context);
            return std::pair{static_cast<std::size_t>(extents[0]), static_cast<std::size_t>(extents[1])};
        };
        // A file without X counts as 0 x 0. It can still be read, but then supervised labels must
        // be empty and the cube shapes must describe no signals.
        const auto x_extents = matrix("X", d.X).value_or(std::pair<std::size_t, std::size_t>{0, 0});
        const std::size_t x_rows = x_extents.first;
        // Must come before the labels, whose handling depends on the flag. If the dataset is
        // missing, the default of vek_dataset stands.
        if (has_local_link(file, "unsupervised", context)) d.unsupervised = read_unsupervised(file, context);

        // Labels and names are read and type-checked even for an unsupervised file, though they
        // are kept only in the supervised case below. An empty label list is treated as no labels.
        buffer<std::int8_t> values;
        std::vector<std::string> names;
        if (has_local_link(file, "labels", context))
            values = read_values<std::int8_t>(open_local_dataset(file, "labels", context), "labels", context,
                                              require_integer_dataset);
        if (has_local_link(file, "label_names", context))
            names = read_string_dataset(open_local_dataset(file, "label_names", context), "label_names", context);
        if (!d.unsupervised && !values.empty()) {
            // Every label operation indexes the labels by row of X.
            if (values.size() != x_rows)
                throw std::runtime_error(context + ": 'labels' holds " + std::to_string(values.size()) +
                                         " values for the " + std::to_string(x_rows) + " rows of 'X'");
            d.labels = vek_labels(std::move(values), std::move(names));
        }

        // Remembered because the scan lengths below fall back on the cubes when their own dataset
        // is missing.
        const bool has_shapes = has_local_link(file, "cube_shapes", context);
        if (has_shapes) {
            d.cube_shapes = read_cube_shapes(file, context);
            check_cube_shapes(d.cube_shapes, x_rows, context);
        }
        if (has_local_link(file, "cube_resolutions", context))
            d.cube_resolutions = to_vector(read_values<double>(open_local_dataset(file, "cube_resolutions", context),
                                                               "cube_resolutions", context, require_number_dataset));
        // If the scan lengths are missing but the cubes are known, each cube is given the full
        // width of X: three cubes over 500 columns yield 500, 500, 500. With neither dataset the
        // list stays as it was.
        if (has_local_link(file, "scanlens", context))
            d.scanlens = to_vector(read_values<std::int32_t>(open_local_dataset(file, "scanlens", context),
                                                             "scanlens", context, require_integer_dataset));
        else if (has_shapes)
            d.scanlens.assign(d.cube_shapes.size(), static_cast<std::int32_t>(x_extents.second));
        // Read into temporaries because Z and V are optionals in the dataset. Under `outline`
        // these stay unfilled and are not moved in, so the dataset does not appear to have empty
        // matrices; the extents carry the information instead.
        array2d<float> z, v;
        const auto z_extents = matrix("Z", z);
        const auto v_extents = matrix("V", v);
        if (z_extents && !outline) d.Z = std::move(z);
        if (v_extents && !outline) d.V = std::move(v);
        if (outline) {
            outline->x = x_extents;
            outline->z = z_extents;
            outline->v = v_extents;
        }

        // The default split trains on all rows: 4 rows give 0, 1, 2, 3. It has to precede
        // read_split, which overwrites it when the file has a split of its own. An outline skips
        // it to avoid building an index list as long as X.
        if (!outline) {
            d.train_indices.resize(x_rows);
            for (std::size_t i = 0; i < x_rows; ++i) d.train_indices[i] = static_cast<std::int64_t>(i);
        }
        if (split) *split = read_split(file, d, x_rows, context);
        // Needs the cube shapes read above: a file without them counts as 0 cubes, so a provenance
        // group in it must be empty.
        if (provenance) *provenance = read_provenance(file, d.cube_shapes.size(), context);
        return d;
    } catch (...) {
        // Handles errors from HDF5 and from the checks above alike. The call must leave by
        // throwing, because no value is returned on this path.
        rethrow_hdf5_error(context);
    }
}

}  // namespace

vek_dataset read_h5vekd(const std::string& path) { return read_dataset_file(path, nullptr); }

dataset_file_outline read_h5vekd_outline(const std::string& path, std::optional<std::string>* split,
                                         std::optional<cube_provenance>* provenance) {
    dataset_file_outline outline;
    // The reader fills identity and extents through the pointer, and its return value then
    // supplies the dataset member, which it does not touch itself. Null `split` or `provenance`
    // means that group is not looked at.
    outline.dataset = read_dataset_file(path, &outline, split, provenance);
    return outline;
}

dataset_with_split read_h5vekd_split(const std::string& path) {
    dataset_with_split result;
    // If the file has no split group, the settings stay empty and the dataset keeps the default
    // training set of all rows, so callers can tell the cases apart by the settings.
    result.dataset = read_dataset_file(path, nullptr, &result.settings);
    return result;
}

}  // namespace vekbase
