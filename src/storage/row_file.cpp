/*
 * Opens one matrix of a scan or dataset file and reads chosen parts of it. The constructor picks
 * the dataset, checks it and keeps it as int8 or float rows in a variant, together with its sizes.
 * range, take and chunks_of only check a selection against those sizes and turn it into a
 * row_request, which read carries out through a sink that puts the values in place. close empties
 * the variant, and from then on both reads refuse, as they do in a process that did not open the
 * file.
 */
#include "storage/row_file.hpp"

#include <H5Cpp.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "storage/chunk_codec.hpp"
#include "storage/dataset_file.hpp"
#include "storage/hdf5_util.hpp"

namespace vekbase {

// The monostate alternative of rows marks a closed reader. rows is declared after file, so when an
// impl is destroyed it goes first, while the file member still exists. chunk_rows starts at 1
// because chunks() divides by it.
struct row_file::impl {
    std::string path, name, context;
    H5::H5File file;
    std::variant<std::monostate, stored_rows<std::int8_t>, stored_rows<float>> rows;
    pid_t opener = 0;
    std::size_t n_rows = 0, n_cols = 0, chunk_rows = 1;
    bool parallel = false;
    file_identity identity;
};

namespace {

/// The datasets a reader may open and how: of a scan file its signals and its
/// labels, of a dataset file its three matrices and its labels.
struct dataset_kind {
    const char* name;
    int rank;
    row_element element;
};

constexpr dataset_kind scan_datasets[] = {{"data", 2, row_element::int8}, {"labels", 1, row_element::int8}};
constexpr dataset_kind dataset_datasets[] = {{"X", 2, row_element::float32},
                                             {"Z", 2, row_element::float32},
                                             {"V", 2, row_element::float32},
                                             {"labels", 1, row_element::int8}};

// The names tried are gathered on the way, so a failed search can list them: for "Q" in a dataset
// file the message ends with 'X', 'Z', 'V', 'labels'.
template <std::size_t N>
dataset_kind kind_of(const std::string& name, const dataset_kind (&kinds)[N], const char* file_kind) {
    std::string allowed;
    for (const dataset_kind& k : kinds) {
        if (name == k.name) return k;
        allowed += (allowed.empty() ? "'" : ", '") + std::string(k.name) + "'";
    }
    throw std::invalid_argument("RowReader: a " + std::string(file_kind) + " has no matrix " + quoted(printable(name)) +
                                " to read rows of; choose " + allowed);
}

/// The checks each file's own reader makes of these datasets, with its messages.
void check_dataset(const H5::DataSet& ds, const dataset_kind& k, bool scan_file, const std::string& context) {
    const std::size_t rank = dataset_extents(ds).size();
    if (k.rank == 2 && rank != 2)
        throw std::runtime_error(scan_file ? "'data' dataset must be 2-D" : "expected a 2-D dataset");
    if (k.rank == 1 && rank != 1) throw std::runtime_error(context + ": " + quoted(k.name) + " must be 1-D");
    if (k.element == row_element::int8) require_integer_dataset(ds, k.name, context);
    else require_number_dataset(ds, k.name, context);
}

}  // namespace

row_file::row_file(const std::string& path, const std::optional<std::string>& name) : impl_(std::make_unique<impl>()) {
    // The comparison ignores case, so "a.H5VEKD" goes to the dataset file's extension check and
    // gets its message. Every other extension goes to the scan file's check.
    const bool scan_file = lowercase_extension(path) != ".h5vekd";
    if (scan_file) check_extension(path, {".h5vek"});
    else check_dataset_extension(path, "Path must end with .h5vekd");
    const dataset_kind k = scan_file ? kind_of(name.value_or("data"), scan_datasets, "scan file (.h5vek)")
                                     : kind_of(name.value_or("X"), dataset_datasets, "dataset file (.h5vekd)");
    impl& f = *impl_;
    f.path = path;
    f.name = k.name;
    f.context = std::string(scan_file ? "read_h5vek(" : "read_h5vekd(") + path + ")";
    f.opener = getpid();
    hdf5_quiet quiet;
    try {
        f.file = open_for_reading(path, f.context);
        f.identity = identity_of(f.file, f.context);
        H5::DataSet ds = open_local_dataset(f.file, f.name, f.context);
        check_dataset(ds, k, scan_file, f.context);
        // The sizes are read before the move, which may leave source without them. Kept in impl,
        // they can still be asked for after close().
        auto take = [&](auto&& source) {
            f.n_rows = source.rows();
            f.n_cols = source.cols();
            f.chunk_rows = source.block_rows();
            f.parallel = source.parallel();
            f.rows = std::move(source);
        };
        if (k.element == row_element::int8) take(stored_rows<std::int8_t>(ds, f.name, f.context));
        else take(stored_rows<float>(ds, f.name, f.context));
    } catch (...) {
        rethrow_hdf5_error(f.context);
    }
}

row_file::~row_file() { close(); }
row_file::row_file(row_file&&) noexcept = default;
row_file& row_file::operator=(row_file&&) noexcept = default;

const std::string& row_file::path() const noexcept { return impl_->path; }
const std::string& row_file::name() const noexcept { return impl_->name; }
// Worked out from the name alone, so it has to agree with the two tables above: another int8
// dataset listed there must be named here too, or callers would size its results as float.
row_element row_file::element() const noexcept {
    return impl_->name == "data" || impl_->name == "labels" ? row_element::int8 : row_element::float32;
}
std::size_t row_file::rows() const noexcept { return impl_->n_rows; }
std::size_t row_file::cols() const noexcept { return impl_->n_cols; }
std::size_t row_file::chunk_rows() const noexcept { return impl_->chunk_rows; }
// Rounds up without a sum that could overflow before the division: 10 rows in chunks of 4 give 2 +
// 1 = 3, 8 rows give 2 and 0 rows give 0.
std::size_t row_file::chunks() const noexcept {
    return impl_->n_rows / impl_->chunk_rows + (impl_->n_rows % impl_->chunk_rows != 0);
}
bool row_file::parallel() const noexcept { return impl_->parallel; }
const file_identity& row_file::identity() const noexcept { return impl_->identity; }
// A moved-from reader has no impl and counts as closed, which lets close() and the destructor run
// on it. The accessors above dereference impl_ and need a reader that has not been moved from.
bool row_file::closed() const noexcept { return !impl_ || std::holds_alternative<std::monostate>(impl_->rows); }

void row_file::close() noexcept {
    if (closed()) return;
    hdf5_quiet quiet;
    try {
        // Emptied before the file is closed, so that the rows let go of it first. This also marks
        // the reader closed even if closing the file throws.
        impl_->rows = std::monostate{};
        impl_->file.close();
    } catch (const H5::Exception&) {
        // Closing a file opened read-only has nothing to lose.
    }
}

namespace {

std::string rows_of(const row_file& f) {
    return "the " + std::to_string(f.rows()) + " rows of " + quoted(f.name());
}

/// A file may declare rows no memory can hold: the result of `r` is refused
/// before anything is allocated.
void check_result(const row_file& f, const row_request& r, const std::string& context) {
    const std::string what = std::to_string(r.rows) + " rows of " + std::to_string(r.width()) + " values of " +
                             quoted(f.name());
    const std::size_t size = f.element() == row_element::int8 ? 1 : sizeof(float);
    // The bytes of one row come first, then those of all rows: 1000 rows of 100 four-byte floats
    // give 400, then 400000.
    check_fits_in_memory(bytes_for(r.rows, bytes_for(r.width(), size, what, context), what, context), what, context);
}

}  // namespace

row_request row_file::range(std::int64_t start, std::int64_t stop, std::int64_t col_start,
                            std::optional<std::int64_t> col_stop) const {
    row_request r;
    const row_run rows = checked_range(start, stop, impl_->n_rows, "rows", rows_of(*this));
    const row_run cols = checked_range(col_start, col_stop.value_or(static_cast<std::int64_t>(impl_->n_cols)),
                                       impl_->n_cols, "columns",
                                       "the " + std::to_string(impl_->n_cols) + " columns of " + quoted(impl_->name));
    // An empty range adds no run, and read then returns at once. Rows [2, 5) with columns [1, 4)
    // give one run of 3 rows from row 2, col0 1 and col1 4, so a result of 3 x 3.
    if (rows.count) r.runs.push_back(rows);
    r.rows = rows.count;
    r.col0 = cols.first;
    r.col1 = cols.first + cols.count;
    check_result(*this, r, impl_->context);
    return r;
}

row_request row_file::take(std::span<const std::int64_t> rows) const {
    std::vector<std::size_t> wanted(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) wanted[i] = checked_index(rows[i], impl_->n_rows, "row", rows_of(*this));
    row_request r;
    // The runs say what to read from the file, the gather where each row goes in the result. For
    // rows 5, 2, 5 the result has 3 rows, since repeats count, while the ascending, disjoint runs
    // cover just rows 2 and 5.
    r.gather = plan_gather(wanted);
    r.runs = r.gather->runs;
    r.rows = wanted.size();
    r.col1 = impl_->n_cols;
    check_result(*this, r, impl_->context);
    return r;
}

row_request row_file::chunks_of(std::span<const std::int64_t> chunk_list) const {
    const std::size_t n = chunks(), cr = impl_->chunk_rows;
    std::vector<std::int64_t> rows;
    for (std::int64_t c : chunk_list) {
        const std::size_t k = checked_index(c, n, "chunk", "the " + std::to_string(n) + " chunks of " + quoted(impl_->name));
        // The minimum cuts the last chunk short: with 10 rows in chunks of 4, chunk 2 gives rows 8
        // and 9, not 8 to 11.
        for (std::size_t row = k * cr; row < std::min(impl_->n_rows, (k + 1) * cr); ++row)
            rows.push_back(static_cast<std::int64_t>(row));
    }
    return take(rows);
}

namespace {

void check_usable(const row_file& f, pid_t opener) {
    if (f.closed()) throw std::runtime_error("RowReader(" + f.path() + "): the file is closed");
    if (getpid() != opener)
        throw std::runtime_error("RowReader(" + f.path() + "): opened in process " + std::to_string(opener) +
                                 " and used in process " + std::to_string(getpid()) +
                                 "; an open HDF5 file cannot be shared with a forked process: open it again in this "
                                 "one");
}

}  // namespace

void row_file::read(std::span<const row_run> runs, std::size_t col0, std::size_t col1,
                    const row_sink<std::int8_t>& sink) {
    impl& f = *impl_;
    check_usable(*this, f.opener);
    auto* source = std::get_if<stored_rows<std::int8_t>>(&f.rows);
    // A closed reader was refused above, so no int8 source here means a float matrix.
    if (!source) throw std::logic_error("row_file: not an int8 matrix");
    hdf5_quiet quiet;
    try {
        source->read(runs, col0, col1, sink);
    } catch (...) {
        rethrow_hdf5_error(f.context);
    }
}

void row_file::read(const row_request& r, void* out) {
    impl& f = *impl_;
    check_usable(*this, f.opener);
    // Placed after the usability check, so a closed or forked reader refuses even an empty
    // request. Otherwise such a request leaves out untouched.
    if (r.runs.empty() || r.width() == 0) return;
    hdf5_quiet quiet;
    try {
        std::visit(
            [&](auto& source) {
                using S = std::decay_t<decltype(source)>;
                // std::visit needs a body for monostate too, though check_usable has already ruled
                // that state out. The other alternatives fix the type out is written as, so the
                // caller's buffer must match element().
                if constexpr (!std::is_same_v<S, std::monostate>) {
                    using T = typename S::value_type;
                    T* dst = static_cast<T*>(out);
                    const row_sink<T> sink = r.gather ? rows_gathered<T>(*r.gather, dst, r.width())
                                                      : rows_in_order<T>(r.runs, dst, r.width());
                    source.read(r.runs, r.col0, r.col1, sink);
                }
            },
            f.rows);
    } catch (...) {
        rethrow_hdf5_error(f.context);
    }
}

}  // namespace vekbase
