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
#include <string>

#include "common/array.hpp"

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
