#include "storage/scan_file.hpp"

#include <H5Cpp.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "storage/chunk_codec.hpp"
#include "storage/hdf5_util.hpp"
#include "storage/header_attributes.hpp"
#include "storage/replace_file.hpp"
#include "storage/scan_file_parts.hpp"

namespace vekbase {

namespace {

std::string context_of(const char* operation, const std::string& path) {
    return std::string(operation) + "(" + path + ")";
}

/// Opens `data`, which must be a rank-2 integer dataset; returns its extents.
std::pair<H5::DataSet, std::pair<std::size_t, std::size_t>> open_data(const H5::H5File& file,
                                                                        const std::string& context) {
    H5::DataSet ds = open_local_dataset(file, "data", context);
    const std::vector<hsize_t> dims = dataset_extents(ds);
    if (dims.size() != 2) throw std::runtime_error("'data' dataset must be 2-D");
    require_integer_dataset(ds, "data", context);
    return {std::move(ds), {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1])}};
}

/// All values of an integer dataset of any rank as T; a value that does not fit T is an error.
template <class Container>
Container read_integer_values(const H5::DataSet& ds, const std::string& name, const std::string& context) {
    require_integer_dataset(ds, name, context);
    return read_all_values<Container>(ds, name, context);
}

buffer<std::int8_t> read_label_values(const H5::DataSet& ds, const std::string& context) {
    require_integer_dataset(ds, "labels", context);
    // One-dimensional labels, the usual kind, go through the chunk codec: they are
    // the largest thing a deferred open reads.
    if (dataset_extents(ds).size() == 1) return std::move(read_matrix<std::int8_t>(ds, "labels", context).storage());
    return read_integer_values<buffer<std::int8_t>>(ds, "labels", context);
}

/// A list read from the file holds one entry per signal row, or it would be
/// indexed out of step with the signals.  A scan without signals has no row to
/// be out of step with (and, since a label set is never empty, our own writer
/// gives it one label).
void check_per_row(std::size_t count, std::size_t rows, const std::string& name, const std::string& context) {
    if (rows != 0 && count != rows)
        throw std::runtime_error(context + ": " + quoted(name) + " holds " + std::to_string(count) + " values for " +
                                 std::to_string(rows) + " signals");
}

vek_labels read_labels_datasets(const H5::H5File& file, std::size_t n_signals, const std::string& context) {
    if (has_local_link(file, "labels", context)) {
        H5::DataSet ds = open_local_dataset(file, "labels", context);
        buffer<std::int8_t> values = read_label_values(ds, context);
        if (!values.empty()) {
            check_per_row(values.size(), n_signals, "labels", context);
            std::vector<std::string> names;
            if (has_local_link(file, "label_names", context))
                names = read_string_dataset(open_local_dataset(file, "label_names", context), "label_names", context);
            return vek_labels(std::move(values), std::move(names));
        }
    }
    return allocate_for(n_signals, "labels for the " + std::to_string(n_signals) + " signals of 'data'", context,
                        [&] { return vek_labels::create_unlabeled(n_signals); });
}

start_list read_starts(const H5::H5File& file, std::size_t n_signals, const std::string& context) {
    if (!has_local_link(file, "starts", context)) return std::nullopt;
    H5::DataSet ds = open_local_dataset(file, "starts", context);
    auto starts = read_integer_values<std::vector<std::int32_t>>(ds, "starts", context);
    // An empty list is a scan whose starts were cleared, not a mismatch.
    if (!starts.empty()) check_per_row(starts.size(), n_signals, "starts", context);
    return starts;
}

/// The open file of a deferred scan.  The `data` dataset was checked when the
/// file was opened; the extents are read again when the samples are.
class lazy_data_source final : public data_source {
public:
    lazy_data_source(std::string path, H5::H5File file, H5::DataSet data, std::size_t rows, std::size_t cols)
        : path_(std::move(path)), file_(std::move(file)), data_(std::move(data)), rows_(rows), cols_(cols) {}

    ~lazy_data_source() override {
        hdf5_quiet quiet;
        try {
            parts_.reset();
            data_.close();
            file_.close();
        } catch (const H5::Exception&) {
            // Closing a file opened read-only has nothing to lose.
        }
    }

    std::size_t rows() const noexcept override { return rows_; }
    std::size_t cols() const noexcept override { return cols_; }
    std::string context() const override { return context_of("read_h5vek_lazy", path_); }

    array2d<std::int8_t> read_all() override {
        const std::string context = context_of("read_h5vek_lazy", path_);
        hdf5_quiet quiet;
        try {
            array2d<std::int8_t> m = read_matrix<std::int8_t>(data_, "data", context);
            parts_.reset();
            data_.close();
            file_.close();
            return m;
        } catch (...) {
            // The dataset and file stay open, so the scan stays deferred and may try again.
            rethrow_hdf5_error(context);
        }
    }

    void read_rows(std::span<const row_run> runs, std::size_t col0, std::size_t col1,
                   const row_sink<std::int8_t>& sink) override {
        const std::string context = this->context();
        hdf5_quiet quiet;
        try {
            // Kept for later reads: it remembers the chunks it has looked up.
            if (!parts_) parts_.emplace(data_, "data", context);
            parts_->read(runs, col0, col1, sink);
        } catch (...) {
            rethrow_hdf5_error(context);
        }
    }

private:
    std::string path_;
    H5::H5File file_;
    H5::DataSet data_;
    std::size_t rows_, cols_;
    std::optional<stored_rows<std::int8_t>> parts_;
};

}  // namespace

std::size_t rows_per_chunk(std::size_t rows, std::size_t cols) {
    constexpr std::size_t chunk_bytes = 1048576;
    if (rows == 0 || cols == 0 || cols > chunk_bytes) return 1;
    return std::min(rows, chunk_bytes / cols);
}

namespace {

/// The sequence every reader of a scan file follows: the extension, the file,
/// its header, its `data` dataset (rank 2, integers), its labels and its start
/// indices, each checked as it is read, with errors prefixed "<operation>(<path>)".
/// `on_data(result, data, rows, cols, context)` runs as soon as `data` is open,
/// before the labels are read; `on_done(result, file, data, rows, cols)` last,
/// with the file still open.
template <class Result, class OnData, class OnDone>
Result read_scan_file(const std::string& path, const char* operation, OnData&& on_data, OnDone&& on_done) {
    check_extension(path, {".h5vek"});
    const std::string context = context_of(operation, path);
    hdf5_quiet quiet;
    try {
        H5::H5File file = open_for_reading(path, context);
        Result r;
        r.identity = identity_of(file, context);
        r.header = read_header_attributes(open_local_group(file, "header", context), context);
        auto [data, extents] = open_data(file, context);
        const auto [rows, cols] = extents;
        on_data(r, data, rows, cols, context);
        r.labels = read_labels_datasets(file, rows, context);
        r.starts = read_starts(file, rows, context);
        on_done(r, file, data, rows, cols);
        return r;
    } catch (...) {
        rethrow_hdf5_error(context);
    }
}

constexpr auto nothing_more = [](auto&&...) {};

}  // namespace

scan_file_contents read_h5vek(const std::string& path) {
    return read_scan_file<scan_file_contents>(
        path, "read_h5vek",
        [](scan_file_contents& c, const H5::DataSet& data, std::size_t, std::size_t, const std::string& context) {
            c.data = read_matrix<std::int8_t>(data, "data", context);
        },
        nothing_more);
}

scan_file_outline read_h5vek_outline(const std::string& path) {
    return read_scan_file<scan_file_outline>(
        path, "read_h5vek",
        [](scan_file_outline& o, const H5::DataSet&, std::size_t rows, std::size_t cols, const std::string&) {
            array2d<std::int8_t>::element_count(rows, cols);  // refused as read_h5vek refuses it
            o.rows = rows;
            o.cols = cols;
        },
        nothing_more);
}

lazy_scan_file read_h5vek_lazy(const std::string& path) {
    return read_scan_file<lazy_scan_file>(
        path, "read_h5vek_lazy", nothing_more,
        [&](lazy_scan_file& f, H5::H5File& file, H5::DataSet& data, std::size_t rows, std::size_t cols) {
            f.source = std::make_unique<lazy_data_source>(path, std::move(file), std::move(data), rows, cols);
        });
}

void load_scan_from_file(const std::string& path, bool lazy, vek_scan& scan, file_identity* identity) {
    if (lowercase_extension(path) != ".h5vek") throw std::invalid_argument("File format not supported: " + path);
    vek_scan s;
    if (lazy) {
        lazy_scan_file f = read_h5vek_lazy(path);
        s.header = std::move(f.header);
        s.labels = std::move(f.labels);
        s.starts = std::move(f.starts);
        s.source = std::move(f.source);
        if (identity) *identity = f.identity;
    } else {
        scan_file_contents c = read_h5vek(path);
        if (identity) *identity = c.identity;
        s = vek_scan(std::move(c.data), std::move(c.header), std::move(c.starts), std::move(c.labels));
    }
    s.path = path;
    scan = std::move(s);
}

void save_scan_to_file(const std::string& path, const vek_scan& scan) {
    scan.ensure_loaded();
    if (lowercase_extension(path) != ".h5vek") throw std::invalid_argument("Output path must end with .h5vek");
    write_h5vek(path, scan.data, scan.header, scan.labels, scan.starts);
}

void write_h5vek(const std::string& path, const array2d<std::int8_t>& data, const vek_header& header,
                 const vek_labels& labels, const start_list& starts) {
    check_extension(path, {".h5vek"});
    write_file_replacing(path, "write_h5vek", [&](H5::H5File& file) {
        write_scan_objects(
            file, header,
            [&](H5::Group& loc) {
                const std::size_t rows = data.rows(), cols = data.cols();
                H5::DataSet ds = create_matrix_dataset<std::int8_t>(loc, "data", rows, cols,
                                                                    rows_per_chunk(rows, cols), deflate_level);
                write_matrix_rows(ds, data.data(), rows, cols, 0);
            },
            labels, starts);
    });
}

void write_scan_objects(H5::Group& file, const vek_header& header, const std::function<void(H5::Group&)>& write_data,
                        const vek_labels& labels, const start_list& starts) {
    {
        H5::Group group = file.createGroup("header");
        write_header_attributes(group, header);
    }
    write_data(file);
    write_vector_dataset(file, "labels", H5::PredType::NATIVE_INT8, labels.labels.data(), labels.labels.size());
    write_string_dataset(file, "label_names", labels.label_names);
    if (starts) write_vector_dataset(file, "starts", H5::PredType::NATIVE_INT32, starts->data(), starts->size());
}

open_scan_file open_h5vek(const std::string& path, const char* operation) {
    return read_scan_file<open_scan_file>(
        path, operation, nothing_more,
        [](open_scan_file& f, H5::H5File& file, H5::DataSet& data, std::size_t rows, std::size_t cols) {
            f.file = std::move(file);
            f.data = std::move(data);
            f.rows = rows;
            f.cols = cols;
        });
}

}  // namespace vekbase
