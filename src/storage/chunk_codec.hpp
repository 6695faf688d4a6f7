#pragma once
/// Matrices stored as rank-2 datasets in chunks of whole rows, with the deflate
/// codec run outside HDF5.  HDF5 inflates and deflates one chunk at a time on one
/// core; here HDF5 only moves the compressed bytes of each chunk (on the calling
/// thread: the library is not thread-safe) and libdeflate does the codec work on
/// every core, each chunk straight into or out of its rows of the matrix.  The
/// file layout is HDF5's own: any HDF5 reader sees an ordinary deflate dataset.
///
/// One entry point per direction; the choice between the fast path and plain
/// HDF5 I/O is one visible test of layout, type and filters (fast_layout).

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/array.hpp"
#include "common/buffer.hpp"
#include "common/row_selection.hpp"

namespace vekbase {

/// What the fast path needs to know about a dataset it can take.
struct row_chunk_layout {
    std::size_t chunk_rows = 0;  ///< rows per chunk (a chunk spans all columns)
    int level = 0;               ///< deflate level of the dataset's filter
};

/// The layout of `ds` when the fast path can serve it: chunked with chunks of
/// whole rows (chunk[1] == cols; a rank-1 dataset is one column), stored as the
/// native type of T, and filtered by deflate alone.  Empty otherwise.
template <class T>
std::optional<row_chunk_layout> fast_layout(const H5::DataSet& ds);

/// Selected rows and columns of a rank-2 dataset as T (a rank-1 dataset of n
/// values is n rows of one column); `name` and `context` label its errors.
///
/// On the fast path (fast_layout) the chunks a selection needs are looked up once
/// each (and remembered for later reads), their compressed bytes read by HDF5 in
/// batches and inflated on every core, each chunk once per read, straight into
/// the caller's rows where a whole chunk goes there and into a per-thread chunk
/// otherwise.  A chunk HDF5 cannot look up (one never written, on HDF5 1.10) and
/// every other layout or stored type are read by HDF5 itself, hyperslab by
/// hyperslab, with values converted and refused when out of range.  Nothing
/// outside the dataset's extents reaches the caller: a chunk that does not
/// inflate to exactly its size is an error, and of the last chunk, stored at full
/// size, only the rows inside the dataset are used.
template <class T>
class stored_rows {
public:
    using value_type = T;

    /// Takes the extents and the layout; reads no values and no chunk index.
    stored_rows(H5::DataSet ds, std::string name, std::string context);

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    /// Rows read together: a chunk's on the fast path; on the plain path those of
    /// a chunk of a chunked dataset, else about 1 MiB of rows.
    std::size_t block_rows() const noexcept { return block_rows_; }
    /// Whether the fast path serves this dataset.
    bool parallel() const noexcept { return layout_.has_value(); }
    const H5::DataSet& dataset() const noexcept { return ds_; }

    /// Columns [col0, col1) of the rows of `runs` (ascending, disjoint, within the
    /// rows; col0 < col1 <= cols) into `sink`.
    void read(std::span<const row_run> runs, std::size_t col0, std::size_t col1, const row_sink<T>& sink);
    /// The stored size of every chunk (0: never written), from one look at the
    /// whole chunk index; nothing where it cannot be had (the plain path, or a
    /// chunk HDF5's lookup does not find).
    std::optional<std::vector<hsize_t>> stored_sizes();

private:
    /// A chunk looked up: its stored size (0: never written), or not found by
    /// HDF5's lookup (then HDF5 reads its rows).
    struct chunk_entry {
        hsize_t size = 0;
        bool found = true;
    };
    void look_up(std::span<const std::size_t> chunks);
    void read_plain(row_run run, std::size_t col0, std::size_t col1, const row_sink<T>& sink);
    T* scratch(std::size_t elements);

    H5::DataSet ds_;
    std::string name_, context_;
    std::size_t rows_ = 0, cols_ = 0, block_rows_ = 1;
    std::optional<row_chunk_layout> layout_;
    std::size_t chunk_elems_ = 0, chunk_bytes_ = 0, n_chunks_ = 0, file_size_ = 0;
    T fill_{};
    // Stored size of each chunk looked up so far (absent: not yet looked up,
    // unless `index_complete_`, when absent means never written).
    std::unordered_map<std::size_t, chunk_entry> index_;
    bool index_complete_ = false;
    buffer<T> scratch_;
};

/// The whole rank-2 dataset `ds` as T (`name` and `context` label its errors); a
/// rank-1 dataset of n values comes back as n rows of one column.
/// Other integer or floating types are converted by HDF5 on the plain path.
/// A chunk that does not inflate to exactly its size is an error, never an overrun.
template <class T>
array2d<T> read_matrix(const H5::DataSet& ds, const std::string& name, const std::string& context);

/// A new rank-2 dataset of native T with extents (rows, cols), chunked
/// (chunk_rows, cols) and deflated at `level`.  A zero column count gets chunk
/// width 1, since HDF5 refuses empty chunk extents.
template <class T>
H5::DataSet create_matrix_dataset(H5::Group& loc, const std::string& name, std::size_t rows, std::size_t cols,
                                  std::size_t chunk_rows, int level);

/// Writes `n` rows of `cols` values (contiguous at `values`) into `ds` from row
/// `first_row` on.  Whole chunks are compressed here in parallel and stored with
/// H5Dwrite_chunk; rows sharing a chunk with rows outside the range go through
/// HDF5, so streaming writers may hand over any row ranges.
template <class T>
void write_matrix_rows(const H5::DataSet& ds, const T* values, std::size_t n, std::size_t cols,
                       std::size_t first_row);

/// Creates the dataset `name` in `loc` as a copy of the rank-2 dataset `from`
/// whose chunks move exactly as stored (compressed bytes and filter masks, never
/// inflated or deflated, the deflate level of the source recorded), each chunk's
/// stored size checked first as read_matrix checks it.  Only a
/// dataset of the fast layout whose chunk index can be read in one pass is copied
/// so; otherwise nothing is created and the result is false, for the caller to
/// store the values another way.
template <class T>
bool copy_matrix_stored(const H5::DataSet& from, H5::Group& loc, const std::string& name,
                        const std::string& context);

/// Bytes per batch of chunks: compressed bytes read at once, uncompressed bytes
/// compressed at once.  Two batches are in flight (one with the file, one with
/// the codec), so twice this is held.
inline constexpr std::size_t codec_batch_bytes = std::size_t{16} << 20;

}  // namespace vekbase
