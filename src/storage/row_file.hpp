#pragma once
/// One matrix of a scan or dataset file kept open for reading parts of it: rows
/// by range, by list or by chunk, and ranges of columns, each read inflating only
/// the chunks that hold them (on every core).  Made for readers that come back
/// many times, such as a training loop drawing batches.  HDF5-free header.
///
/// The file belongs to the process that opened it: HDF5's state does not survive
/// fork(), so a reader used in another process (a forked worker) refuses to read
/// and asks for the file to be opened there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/row_selection.hpp"
#include "storage/file_identity.hpp"

namespace vekbase {

enum class row_element { int8, float32 };

/// Which rows and columns a read takes, checked against the file, and how many
/// rows of how many values it gives.
struct row_request {
    std::vector<row_run> runs;                // ascending, disjoint
    std::optional<row_gather> gather;         // rows wanted in another order
    std::size_t rows = 0, col0 = 0, col1 = 0;  // result: rows x (col1 - col0)
    std::size_t width() const noexcept { return col1 - col0; }
};

class row_file {
public:
    /// Opens `name` of the file at `path`: of a .h5vek file (extension in any
    /// case) `data` (the default) or `labels`, as int8; of a .h5vekd file (exact
    /// extension) `X` (the default), `Z` or `V` as float32, or `labels` as int8.
    /// The dataset is checked as the file's readers check it, with their messages
    /// and operation names ("read_h5vek(path)", "read_h5vekd(path)").  Reads no
    /// values.
    row_file(const std::string& path, const std::optional<std::string>& name);
    ~row_file();
    row_file(row_file&&) noexcept;
    row_file& operator=(row_file&&) noexcept;

    const std::string& path() const noexcept;
    const std::string& name() const noexcept;
    row_element element() const noexcept;
    std::size_t rows() const noexcept;
    std::size_t cols() const noexcept;
    /// Rows inflated together: a chunk's (see stored_rows::block_rows).
    std::size_t chunk_rows() const noexcept;
    std::size_t chunks() const noexcept;
    /// Whether chunks are inflated by the parallel codec (else HDF5 reads them).
    bool parallel() const noexcept;
    /// The version of the file opened (it stays the one read while the reader
    /// is open, whatever replaces the file meanwhile).
    const file_identity& identity() const noexcept;
    bool closed() const noexcept;
    /// Closes the file; reads then fail.  Closing twice does nothing.
    void close() noexcept;

    // Requests: std::out_of_range or std::invalid_argument, naming the valid
    // range, for rows, columns or chunks outside the matrix.
    /// Rows [start, stop), columns [col_start, col_stop) (absent: to the last).
    row_request range(std::int64_t start, std::int64_t stop, std::int64_t col_start,
                      std::optional<std::int64_t> col_stop) const;
    /// Rows in the order given, repeats allowed, negative counting from the end.
    row_request take(std::span<const std::int64_t> rows) const;
    /// The rows of whole chunks in the order given (the last chunk may be short).
    row_request chunks_of(std::span<const std::int64_t> chunks) const;

    /// Reads `r` into `out`, r.rows rows of r.width() values of the file's element
    /// type (int8_t or float).  Refused in a process other than the opener's.
    void read(const row_request& r, void* out);
    /// Columns [col0, col1) of the rows of `runs` of an int8 matrix into `sink`
    /// (see stored_rows::read).
    void read(std::span<const row_run> runs, std::size_t col0, std::size_t col1, const row_sink<std::int8_t>& sink);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace vekbase
