/*
 * Holds a scan's life cycle: construction, copying, moving, loading on demand, index checks and
 * replacing labels or signals. The state that matters is `source`: while it is set the scan is
 * deferred and sizes come from it, and once ensure_loaded has filled `data` and dropped it, they
 * come from the matrix. Methods that need the matrix call ensure_loaded first, while the size
 * queries, check_layout and for_each_block also work on a deferred scan. Replacements are checked
 * or built completely before members change.
 */
#include "scan/scan.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/memory.hpp"

namespace vekbase {

namespace {

/// Throws "Data mismatch with header." unless rows x cols fits the header's grid
/// and scan length (the product computed without overflow).
void check_matrix_matches_header(std::size_t rows, std::size_t cols, const vek_header& header) {
    // Header fields are unchecked int64s: a negative extent or a product beyond
    // int64 can never describe a matrix, and must not overflow on the way.
    std::int64_t grid = 0;
    // The builtin returns true on overflow, so `grid` is meaningful only when `fits` holds. A
    // header of 3 lines, 4 columns and length 500 needs a 12 x 500 matrix.
    const bool fits = header.nlines >= 0 && header.scanspline >= 0 && header.scanlen >= 0 &&
                      !__builtin_mul_overflow(header.nlines, header.scanspline, &grid);
    if (!fits || static_cast<std::uint64_t>(grid) != rows || static_cast<std::uint64_t>(header.scanlen) != cols)
        throw std::invalid_argument("Data mismatch with header.");
}

}  // namespace

void check_per_signal(std::size_t count, std::size_t n_signals, const char* what) {
    if (count != n_signals)
        throw std::invalid_argument(std::string(what) + " has " + std::to_string(count) + " entries for " +
                                    std::to_string(n_signals) + " signals.");
}

vek_scan::vek_scan(array2d<std::int8_t> data_, vek_header header_, start_list starts_,
                   std::optional<vek_labels> labels_) {
    // Runs while the members are still untouched and data_ still has its sizes; the row count is
    // needed again for the default labels.
    check_matrix_matches_header(data_.rows(), data_.cols(), header_);
    // Built before anything is moved in, so a failure leaves the arguments' owner intact.
    vek_labels l = labels_ ? std::move(*labels_) : vek_labels::create_unlabeled(data_.rows());
    data = std::move(data_);
    header = std::move(header_);
    labels = std::move(l);
    starts = std::move(starts_);
}

// The comma expression loads `other` before its matrix is copied, and `data` is the first member
// initialised, so a failed load throws before anything is copied. `source` is not listed and stays
// null, which makes the copy a loaded scan.
vek_scan::vek_scan(const vek_scan& other)
    : data((other.ensure_loaded(), other.data)),
      header(other.header),
      labels(other.labels),
      starts(other.starts),
      path(other.path) {}

vek_scan& vek_scan::operator=(const vek_scan& other) {
    if (this == &other) return *this;
    vek_scan copy(other);  // complete before anything of this scan changes
    // The cast selects the noexcept move assignment. The copy has no source, so a scan that was
    // deferred drops its own here and ends up loaded.
    return *this = std::move(copy);
}

// `starts` is exchanged rather than moved because a moved-from optional still counts as present,
// and an empty list means something other than no list.
vek_scan::vek_scan(vek_scan&& other) noexcept
    : data(std::move(other.data)),
      header(std::move(other.header)),
      labels(std::move(other.labels)),
      starts(std::exchange(other.starts, std::nullopt)),
      path(std::move(other.path)),
      source(std::move(other.source)) {}

vek_scan& vek_scan::operator=(vek_scan&& other) noexcept {
    if (this == &other) return *this;
    data = std::move(other.data);
    header = std::move(other.header);
    labels = std::move(other.labels);
    starts = std::exchange(other.starts, std::nullopt);
    path = std::move(other.path);
    source = std::move(other.source);
    return *this;
}

vek_scan::~vek_scan() = default;

void vek_scan::ensure_loaded() const {
    if (!source) return;
    // Read into a local first: if read_all throws, `data` and `source` are as before and the load
    // can be tried again. The source goes last, because loaded() turns true at that moment.
    array2d<std::int8_t> m = source->read_all();
    data = std::move(m);
    source.reset();  // closes the file
}

std::size_t vek_scan::n_signals() const noexcept { return source ? source->rows() : data.rows(); }

void vek_scan::check_grid() const {
    ensure_loaded();
    // Compares the matrix actually read, which may have fewer rows than the source announced.
    check_matrix_matches_header(data.rows(), data.cols(), header);
}

void vek_scan::check_layout() const {
    if (loaded()) check_grid();
    else check_matrix_matches_header(source->rows(), source->cols(), header);
}

std::size_t vek_scan::signal_length() const noexcept { return loaded() ? data.cols() : source->cols(); }

array2d<std::int8_t> vek_scan::signal_matrix(std::size_t rows, std::size_t width, init how) const {
    if (loaded()) return array2d<std::int8_t>(rows, width, how);
    const std::string what = std::to_string(rows) + " signals of " + std::to_string(width) + " samples";
    const std::string context = source->context();
    // bytes_for is evaluated before allocate_for is entered, so the size is settled before the
    // lambda can create the matrix. Both get the same description and file context for their
    // messages.
    return allocate_for(bytes_for(rows, width, what, context), what, context,
                        [&] { return array2d<std::int8_t>(rows, width, how); });
}

void vek_scan::for_each_block(const signal_block_body& body) const {
    const std::size_t n = n_signals(), len = signal_length();
    if (n == 0 || len == 0) return;
    if (loaded()) {
        body(0, n, data.data());
        return;
    }
    // The sink only passes blocks on to `body`; nothing is stored in the scan, so `source` stays
    // set.
    row_sink<std::int8_t> sink;
    // Every sample is read, so the rows of a block lie `len` apart.
    sink.deliver = [&](std::size_t first, std::size_t count, const std::int8_t* rows, std::size_t) {
        body(first, count, rows);
    };
    const row_run all{0, n};
    source->read_rows({&all, 1}, 0, len, sink);
}

// --- signals by index ------------------------------------------------------------

namespace {

[[noreturn]] void throw_index_error() { throw std::out_of_range("scan index out of range"); }

}  // namespace

std::size_t vek_scan::signal_row(std::size_t i) const {
    if (i >= n_signals()) throw_index_error();
    return i;
}

std::size_t vek_scan::wrapped_signal_row(std::int64_t i) const {
    const auto n = static_cast<std::int64_t>(n_signals());
    // The count is added once only: with 10 signals, -3 becomes 7, while -11 becomes -1 and is
    // refused.
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw_index_error();
    return static_cast<std::size_t>(i);
}

std::size_t vek_scan::grid_row(std::int64_t line, std::int64_t col) const {
    if (line < 0 || col < 0 || line >= header.nlines || col >= header.scanspline) throw_index_error();
    std::int64_t row = 0;
    // The header's extents are not checked against the signals here, so line * scanspline could
    // overflow even for a point inside them. For the same reason the row may lie beyond the
    // matrix; loaded_row tests that.
    if (__builtin_mul_overflow(line, header.scanspline, &row) || __builtin_add_overflow(row, col, &row))
        throw_index_error();
    return static_cast<std::size_t>(row);
}

std::size_t vek_scan::loaded_row(std::size_t row) const {
    ensure_loaded();
    if (row >= data.rows()) throw_index_error();
    return row;
}

array2d<std::int8_t> vek_scan::strided_rows(std::size_t start, std::ptrdiff_t step, std::size_t count) const {
    ensure_loaded();
    const std::size_t len = data.cols();
    array2d<std::int8_t> picked(count, len, init::none);
    if (len)
        for (std::size_t k = 0; k < count; ++k) {
            // Computed in signed arithmetic so that a negative step walks backwards: start 9, step
            // -3 and count 3 copy rows 9, 6 and 3. The rows are not checked here; the caller must
            // keep them inside the matrix.
            const auto row = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(start) +
                                                      static_cast<std::ptrdiff_t>(k) * step);
            std::memcpy(picked.mutable_row(k), data.row(row), len);
        }
    return picked;
}

buffer<double> vek_scan::time_axis(std::optional<std::size_t> index) const {
    if (index) {
        const std::size_t i = signal_row(*index);
        if (starts) {
            // The start list can be shorter than the number of signals, so passing signal_row is
            // not enough to index it.
            if (i >= starts->size()) throw_index_error();
            const std::int64_t start = (*starts)[i];
            if (start > 0) {
                std::int64_t end = 0;
                // The scan length is an unchecked int64, so the sum is tested before use. Start
                // 120 with length 500 asks for the axis from 120 to 620.
                if (__builtin_add_overflow(start, header.scanlen, &end))
                    throw std::length_error("cannot create std::vector larger than max_size()");
                return header.time_axis(start, end);
            }
        }
    }
    return header.time_axis(0, -1);
}

void vek_scan::set_labels(vek_labels new_labels) {
    // The labels are compared with the rows really present, which takes the loaded matrix. All
    // checks come before the move at the end, so a refused set leaves the old labels in place.
    ensure_loaded();
    if (new_labels.size() != data.rows())
        throw std::invalid_argument("Length of labels must match the number of scans (nlines * cols).");
    // An empty name list skips this test. Otherwise a largest label of 4 needs at least 5 names;
    // the label is widened before 1 is added so the sum cannot overflow.
    if (!new_labels.label_names.empty() &&
        static_cast<std::int64_t>(new_labels.label_names.size()) < std::int64_t{new_labels.max_label()} + 1)
        throw std::invalid_argument("Length of label_names must be greater than the maximum label index.");
    new_labels.verify_integrity();
    labels = std::move(new_labels);
}

// --- new signals -------------------------------------------------------------------

void vek_scan::install(new_signals s) {
    // `source` is left as it is, and loaded() looks at that alone, so a caller working on a
    // deferred scan has to deal with it separately.
    data = std::move(s.data);
    header = std::move(s.header);
    starts = std::move(s.starts);
}

vek_scan vek_scan::with_signals(new_signals s) const {
    // Starts without a source, so the result is loaded. Labels are copied unchanged; a caller that
    // changes the number of signals must replace them afterwards.
    vek_scan out;
    out.install(std::move(s));
    out.labels = labels;
    out.path = path;
    return out;
}

}  // namespace vekbase
