#include "storage/chunk_codec.hpp"

#include <libdeflate.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "common/buffer.hpp"
#include "common/parallel.hpp"
#include "storage/hdf5_util.hpp"

namespace vekbase {

namespace {

/// One codec state per thread of the loops, made on the calling thread before
/// the parallel loop so that a failed allocation never happens inside it.
template <class State, void (*release)(State*), class Allocate>
auto per_thread(int threads, Allocate&& allocate) {
    struct deleter {
        void operator()(State* s) const noexcept { release(s); }
    };
    std::vector<std::unique_ptr<State, deleter>> states(static_cast<std::size_t>(std::max(1, threads)));
    for (auto& p : states) {
        p.reset(allocate());
        if (!p) throw std::bad_alloc();
    }
    return states;
}

auto make_decompressors(int threads) {
    return per_thread<libdeflate_decompressor, libdeflate_free_decompressor>(threads, libdeflate_alloc_decompressor);
}

auto make_compressors(int level, int threads) {
    return per_thread<libdeflate_compressor, libdeflate_free_compressor>(
        threads, [level] { return libdeflate_alloc_compressor(level); });
}

std::size_t thread_slot() { return static_cast<std::size_t>(omp_get_thread_num()); }

struct matrix_extents {
    std::size_t rows = 0, cols = 0;
    int rank = 2;
};

matrix_extents extents_of(const H5::DataSet& ds, const std::string& name, const std::string& context) {
    const std::vector<hsize_t> dims = dataset_extents(ds);
    if (dims.size() == 1) return {static_cast<std::size_t>(dims[0]), 1, 1};
    if (dims.size() != 2) throw std::runtime_error(context + ": " + quoted(name) + " must have one or two extents");
    return {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1])};
}

/// The value HDF5 itself gives the elements of a chunk that was never written:
/// the fill value, or nothing at all (our zeros) when it is set never to fill.
template <class T>
T missing_chunk_value(const H5::DataSet& ds) {
    H5::DSetCreatPropList dcpl = ds.getCreatePlist();
    H5D_fill_time_t when = H5D_FILL_TIME_IFSET;
    h5_check(H5Pget_fill_time(dcpl.getId(), &when), "H5Pget_fill_time");
    H5D_fill_value_t status = H5D_FILL_VALUE_UNDEFINED;
    h5_check(H5Pfill_value_defined(dcpl.getId(), &status), "H5Pfill_value_defined");
    T value{};
    if (when != H5D_FILL_TIME_NEVER && status != H5D_FILL_VALUE_UNDEFINED)
        h5_check(H5Pget_fill_value(dcpl.getId(), native_type<T>().getId(), &value), "H5Pget_fill_value");
    return value;
}

std::size_t file_size_of(const H5::DataSet& ds) {
    const hid_t file = h5_check(H5Iget_file_id(ds.getId()), "H5Iget_file_id");
    hsize_t size = 0;
    const herr_t rc = H5Fget_filesize(file, &size);
    H5Fclose(file);
    h5_check(rc, "H5Fget_filesize");
    return static_cast<std::size_t>(size);
}

/// Below this many uncompressed bytes per step the codec runs on the calling
/// thread: waking the other threads costs more than it saves, and far more when
/// their cores are busy with other processes.
constexpr std::size_t parallel_step_bytes = std::size_t{2} << 20;

/// Runs `serial()` on the calling thread (the only thread that touches the
/// file) while the other of `threads` threads run `work(i)` for i in [0, n); the
/// calling thread joins them once its own part is done.  Everything runs on the
/// calling thread when the n items cover fewer than parallel_step_bytes of
/// `item_bytes` each.  `work` must not throw; an exception of `serial` is raised
/// after the threads have joined.
template <class Serial, class Work>
void overlapped(int threads, Serial&& serial, std::size_t n, std::size_t item_bytes, Work&& work) {
    if (n <= 1 || n * item_bytes < parallel_step_bytes || threads <= 1) {
        serial();
        for (std::size_t i = 0; i < n; ++i) work(i);
        return;
    }
    std::exception_ptr failure;
    const auto items = static_cast<std::ptrdiff_t>(n);
    parallel_region_starts();
#pragma omp parallel num_threads(threads)
    {
#pragma omp master
        {
            try {
                serial();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // Chunks differ in their compressed sizes, and the calling thread arrives late.
#pragma omp for schedule(dynamic, 1) nowait
        for (std::ptrdiff_t i = 0; i < items; ++i) work(static_cast<std::size_t>(i));
    }
    if (failure) std::rethrow_exception(failure);
}

// --- reading -------------------------------------------------------------------------

/// A stored chunk: its index, where its bytes go in its batch's buffer, and its
/// filter mask (bit 0 set: stored without deflate).
struct stored_chunk {
    std::size_t index = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::uint32_t mask = 0;
};

constexpr std::size_t max_inflate_ratio = 1032;

enum class chunk_fault : std::uint8_t { none, bad_stream, too_long, too_short, wrong_raw_size };

std::string corrupt_chunk(const std::string& context, const std::string& name, std::size_t row, const char* why) {
    return context + ": chunk at row " + std::to_string(row) + " of " + quoted(name) + " is corrupt (" + why + ")";
}

/// Refuses a chunk whose stored size no chunk of `chunk_bytes` can have.
void check_stored_size(hsize_t stored, std::size_t chunk_bytes, std::size_t file_size, std::size_t first_row,
                       const std::string& name, const std::string& context) {
    if (stored > file_size)
        throw std::runtime_error(corrupt_chunk(context, name, first_row, "its stored size exceeds the file"));
    // A deflate stream yields at most 1032 bytes per byte (258-byte matches of
    // two bits each).  A chunk declared larger than that could not inflate to
    // its size anyway, nor is it stored raw (that takes exactly its size);
    // refusing it here keeps a tiny file from having room for a huge chunk
    // allocated.
    if (chunk_bytes / max_inflate_ratio > stored + 1)
        throw std::runtime_error(
            corrupt_chunk(context, name, first_row, "its stored size is too small to inflate to the chunk size"));
}

#if H5_VERSION_GE(1, 14, 0)
struct chunk_walk {
    std::vector<hsize_t>* sizes;
    std::size_t chunk_rows;
    bool misplaced = false;
};

int record_chunk(const hsize_t* offset, unsigned, haddr_t, hsize_t size, void* data) {
    auto* walk = static_cast<chunk_walk*>(data);
    const hsize_t row = offset[0];
    // Chunks of whole rows start at a multiple of the chunk height in column 0;
    // the dataset's rank was checked, and a rank-2 chunk spans every column.
    if (row % walk->chunk_rows != 0 || row / walk->chunk_rows >= walk->sizes->size()) {
        walk->misplaced = true;
        return 1;  // stops the walk
    }
    (*walk->sizes)[row / walk->chunk_rows] = size;
    return 0;
}
#endif

/// The stored size of every chunk, by chunk index (0: never written, since
/// HDF5 never stores an empty chunk).  HDF5 1.14 reads the chunk index in one
/// pass.  HDF5 1.10's chunk-info calls walk the whole index for every chunk,
/// which made a file of many small chunks quadratic to read; there each chunk
/// is looked up once by its offset, which only works for chunks that exist, so
/// a dataset with chunks never written gets no plan (HDF5's own read serves it).
std::optional<std::vector<hsize_t>> stored_sizes(const H5::DataSet& ds, std::size_t nchunks,
                                                 std::size_t chunk_rows, const std::string& name,
                                                 const std::string& context) {
    auto sizes = allocate_for(bytes_for(nchunks, sizeof(hsize_t), "the chunk index of " + quoted(name), context),
                              "the chunk index of " + quoted(name), context,
                              [&] { return std::vector<hsize_t>(nchunks, 0); });
#if H5_VERSION_GE(1, 14, 0)
    chunk_walk walk{&sizes, chunk_rows};
    h5_check(H5Dchunk_iter(ds.getId(), H5P_DEFAULT, record_chunk, &walk), "H5Dchunk_iter");
    if (walk.misplaced)
        throw std::runtime_error(context + ": a chunk of " + quoted(name) + " lies outside its rows");
#else
    hsize_t written = 0;
    const H5::DataSpace space = ds.getSpace();  // 1.10 takes no H5S_ALL here
    h5_check(H5Dget_num_chunks(ds.getId(), space.getId(), &written), "H5Dget_num_chunks");
    if (written != nchunks) return std::nullopt;
    for (std::size_t c = 0; c < nchunks; ++c) {
        const hsize_t offset[2] = {static_cast<hsize_t>(c * chunk_rows), 0};
        h5_check(H5Dget_chunk_storage_size(ds.getId(), offset, &sizes[c]), "H5Dget_chunk_storage_size");
    }
#endif
    return sizes;
}

template <class T>
void read_fast(const H5::DataSet& ds, const row_chunk_layout& layout, const std::vector<hsize_t>& sizes,
               array2d<T>& out, const std::string& name, const std::string& context) {
    const std::size_t rows = out.rows(), cols = out.cols();
    const std::size_t chunk_rows = layout.chunk_rows;
    std::size_t chunk_elems = 0;
    if (__builtin_mul_overflow(chunk_rows, cols, &chunk_elems))
        throw memory_refusal(context + ": chunks of " + quoted(name) + " exceed memory's address range");
    const std::size_t chunk_bytes = bytes_for(chunk_elems, sizeof(T), "chunks of " + quoted(name), context);
    const std::size_t nchunks = rows / chunk_rows + (rows % chunk_rows != 0);
    const std::size_t file_size = file_size_of(ds);

    // Plan: look every chunk up, fill the never-written ones, and group the stored
    // ones into batches of bounded compressed size.
    std::vector<std::vector<stored_chunk>> batches;
    std::vector<std::size_t> batch_bytes;
    std::size_t largest_batch = 0;
    const T fill = missing_chunk_value<T>(ds);
    for (std::size_t c = 0; c < nchunks; ++c) {
        const hsize_t stored = sizes[c];
        const std::size_t first = c * chunk_rows;
        if (stored == 0) {
            std::fill(out.mutable_row(first), out.mutable_row(first) + std::min(chunk_rows, rows - first) * cols, fill);
            continue;
        }
        check_stored_size(stored, chunk_bytes, file_size, first, name, context);
        if (batches.empty() || batch_bytes.back() >= codec_batch_bytes) {
            batches.emplace_back();
            batch_bytes.push_back(0);
        }
        batches.back().push_back({c, batch_bytes.back(), static_cast<std::size_t>(stored), 0});
        batch_bytes.back() += static_cast<std::size_t>(stored);
        largest_batch = std::max(largest_batch, batch_bytes.back());
    }
    if (batches.empty()) return;

    // HDF5 stores every chunk at full size, also the last one where it reaches
    // past the last row: that one inflates into a scratch chunk first.
    const bool partial_last = rows % chunk_rows != 0 && batches.back().back().index == nchunks - 1;
    buffer<T> edge = allocate_for(partial_last ? chunk_bytes : 0, "the last chunk of " + quoted(name), context,
                                  [&] { return buffer<T>(partial_last ? chunk_elems : 0); });
    // Two batches are held at once: one being read, one being inflated.
    buffer<unsigned char> bytes[2] = {buffer<unsigned char>(largest_batch, init::none),
                                      buffer<unsigned char>(batches.size() > 1 ? largest_batch : 0, init::none)};
    const int threads = parallel_threads();
    auto decompressors = make_decompressors(threads);
    std::vector<chunk_fault> faults;

    auto fetch = [&](std::size_t s) {
        for (stored_chunk& c : batches[s]) {
            const hsize_t offset[2] = {static_cast<hsize_t>(c.index * chunk_rows), 0};
            std::uint32_t mask = 0;
            // The stored size was looked up above and nothing has written to the
            // file since, so the chunk fits the room planned for it.
            h5_check(H5Dread_chunk(ds.getId(), H5P_DEFAULT, offset, &mask, bytes[s % 2].data() + c.offset),
                     "H5Dread_chunk");
            c.mask = mask;
        }
    };
    auto inflate = [&](std::size_t s, std::size_t k) noexcept {
        const stored_chunk& c = batches[s - 1][k];
        const bool is_edge = partial_last && c.index == nchunks - 1;
        T* dst = is_edge ? edge.data() : out.mutable_row(c.index * chunk_rows);
        const unsigned char* src = bytes[(s - 1) % 2].data() + c.offset;
        if (c.mask & 1u) {  // deflate was skipped for this chunk: stored as it is
            if (c.size == chunk_bytes) std::memcpy(dst, src, chunk_bytes);
            else faults[k] = chunk_fault::wrong_raw_size;
            return;
        }
        std::size_t produced = 0;
        const libdeflate_result r =
            libdeflate_zlib_decompress(decompressors[thread_slot()].get(), src, c.size, dst, chunk_bytes, &produced);
        if (r == LIBDEFLATE_INSUFFICIENT_SPACE) faults[k] = chunk_fault::too_long;
        else if (r != LIBDEFLATE_SUCCESS) faults[k] = chunk_fault::bad_stream;
        else if (produced != chunk_bytes) faults[k] = chunk_fault::too_short;
    };

    // Step s reads batch s while batch s - 1 inflates.
    for (std::size_t s = 0; s <= batches.size(); ++s) {
        faults.assign(s == 0 ? 0 : batches[s - 1].size(), chunk_fault::none);
        overlapped(
            threads,
            [&] {
                if (s < batches.size()) fetch(s);
            },
            faults.size(), chunk_bytes, [&](std::size_t k) { inflate(s, k); });
        for (std::size_t k = 0; k < faults.size(); ++k) {
            if (faults[k] == chunk_fault::none) continue;
            const char* why = faults[k] == chunk_fault::bad_stream  ? "its deflate stream is damaged"
                              : faults[k] == chunk_fault::too_long  ? "it inflates to more than the chunk size"
                              : faults[k] == chunk_fault::too_short ? "it inflates to less than the chunk size"
                                                                    : "its stored size is not the chunk size";
            throw std::runtime_error(corrupt_chunk(context, name, batches[s - 1][k].index * chunk_rows, why));
        }
    }
    if (partial_last) {
        const std::size_t first = (nchunks - 1) * chunk_rows;
        std::memcpy(out.mutable_row(first), edge.data(), (rows - first) * cols * sizeof(T));
    }
}

// --- writing -------------------------------------------------------------------------

template <class T>
void write_plain(const H5::DataSet& ds, const T* values, std::size_t n, std::size_t cols, std::size_t first_row) {
    if (n == 0) return;
    H5::DataSpace file_space = ds.getSpace();
    const hsize_t start[2] = {first_row, 0};
    const hsize_t count[2] = {n, cols};
    file_space.selectHyperslab(H5S_SELECT_SET, count, start);
    H5::DataSpace memory_space(2, count);
    ds.write(values, native_type<T>(), memory_space, file_space);
}

/// Stores the chunks [first_chunk, end_chunk) from `values` (whose row 0 is
/// matrix row `first_row`); the last chunk of the dataset may be partial and is
/// padded to full size, as HDF5 stores it.
template <class T>
void write_fast(const H5::DataSet& ds, const row_chunk_layout& layout, const T* values, std::size_t cols,
                std::size_t first_row, std::size_t total_rows, std::size_t first_chunk, std::size_t end_chunk) {
    const std::size_t chunk_rows = layout.chunk_rows;
    const std::size_t chunk_elems = chunk_rows * cols;  // bounded: these rows exist in memory
    const std::size_t chunk_bytes = chunk_elems * sizeof(T);
    const int threads = parallel_threads();
    auto compressors = make_compressors(layout.level, threads);
    const std::size_t bound = libdeflate_zlib_compress_bound(compressors[0].get(), chunk_bytes);
    const std::size_t nchunks = end_chunk - first_chunk;
    // Two batches are held at once: one being compressed, one being stored.
    const std::size_t per_batch = std::min(nchunks, std::max<std::size_t>(1, codec_batch_bytes / chunk_bytes));
    const std::size_t nbatches = (nchunks + per_batch - 1) / per_batch;

    buffer<T> padded;
    if (total_rows % chunk_rows != 0 && end_chunk * chunk_rows > total_rows) {
        const std::size_t first = (end_chunk - 1) * chunk_rows;
        padded = buffer<T>(chunk_elems);  // the rows past the end stay zero
        std::memcpy(padded.data(), values + (first - first_row) * cols, (total_rows - first) * cols * sizeof(T));
    }
    auto source = [&](std::size_t c) -> const T* {
        return !padded.empty() && c == end_chunk - 1 ? padded.data() : values + (c * chunk_rows - first_row) * cols;
    };
    buffer<unsigned char> out[2] = {buffer<unsigned char>(per_batch * bound, init::none),
                                    buffer<unsigned char>(nbatches > 1 ? per_batch * bound : 0, init::none)};
    std::vector<std::size_t> sizes[2] = {std::vector<std::size_t>(per_batch), std::vector<std::size_t>(per_batch)};
    auto batch_begin = [&](std::size_t b) { return first_chunk + b * per_batch; };
    auto batch_size = [&](std::size_t b) { return std::min(per_batch, end_chunk - batch_begin(b)); };

    auto store = [&](std::size_t b) {
        for (std::size_t k = 0; k < batch_size(b); ++k) {
            const std::size_t c = batch_begin(b) + k;
            const hsize_t offset[2] = {static_cast<hsize_t>(c * chunk_rows), 0};
            const std::size_t size = sizes[b % 2][k];
            // A chunk that does not shrink is stored as it is, with the deflate
            // bit of its filter mask set, as HDF5 does for an optional filter.
            if (size == 0 || size >= chunk_bytes)
                h5_check(H5Dwrite_chunk(ds.getId(), H5P_DEFAULT, 1u, offset, chunk_bytes, source(c)),
                         "H5Dwrite_chunk");
            else
                h5_check(H5Dwrite_chunk(ds.getId(), H5P_DEFAULT, 0u, offset, size, out[b % 2].data() + k * bound),
                         "H5Dwrite_chunk");
        }
    };
    auto compress = [&](std::size_t b, std::size_t k) noexcept {
        sizes[b % 2][k] = libdeflate_zlib_compress(compressors[thread_slot()].get(), source(batch_begin(b) + k),
                                                   chunk_bytes, out[b % 2].data() + k * bound, bound);
    };

    // Step s compresses batch s while batch s - 1 is stored.
    for (std::size_t s = 0; s <= nbatches; ++s)
        overlapped(
            threads,
            [&] {
                if (s > 0) store(s - 1);
            },
            s < nbatches ? batch_size(s) : 0, chunk_bytes, [&](std::size_t k) { compress(s, k); });
}

}  // namespace

template <class T>
std::optional<row_chunk_layout> fast_layout(const H5::DataSet& ds) {
    const std::vector<hsize_t> dims = dataset_extents(ds);
    const int rank = static_cast<int>(dims.size());
    if (rank != 1 && rank != 2) return std::nullopt;
    H5::DSetCreatPropList dcpl = ds.getCreatePlist();
    if (dcpl.getLayout() != H5D_CHUNKED) return std::nullopt;
    hsize_t chunk[2] = {0, 0};
    if (h5_check(H5Pget_chunk(dcpl.getId(), 2, chunk), "H5Pget_chunk") != rank) return std::nullopt;
    if (chunk[0] == 0 || (rank == 2 && chunk[1] != dims[1])) return std::nullopt;
    if (h5_check(H5Pget_nfilters(dcpl.getId()), "H5Pget_nfilters") != 1) return std::nullopt;
    unsigned flags = 0;
    unsigned values[1] = {0};
    std::size_t nvalues = 1;
    const H5Z_filter_t id = H5Pget_filter2(dcpl.getId(), 0, &flags, &nvalues, values, 0, nullptr, nullptr);
    if (h5_check(id, "H5Pget_filter2") != H5Z_FILTER_DEFLATE) return std::nullopt;
    H5::DataType stored = ds.getDataType();
    if (!(stored == native_type<T>())) return std::nullopt;
    return row_chunk_layout{static_cast<std::size_t>(chunk[0]),
                            nvalues >= 1 ? static_cast<int>(std::min(values[0], 12u)) : deflate_level};
}

template <class T>
array2d<T> read_matrix(const H5::DataSet& ds, const std::string& name, const std::string& context) {
    const matrix_extents e = extents_of(ds, name, context);
    const std::size_t n = array2d<T>::element_count(e.rows, e.cols);
    const std::string what =
        quoted(name) + " (" + std::to_string(e.rows) + (e.rank == 1 ? "" : " x " + std::to_string(e.cols)) +
        " values)";
    // Bytes beyond PTRDIFF_MAX cannot be one object (nor a NumPy array).
    const std::size_t bytes = bytes_for(n, sizeof(T), what, context);
    if (bytes > static_cast<std::size_t>(PTRDIFF_MAX))
        throw memory_refusal(context + ": " + what + " would take more bytes of memory than can be addressed");
    if (n == 0) return array2d<T>(e.rows, e.cols);
    check_fits_in_memory(bytes, what, context);  // before the chunk index is read
    if (const auto layout = fast_layout<T>(ds)) {
        const std::size_t nchunks = e.rows / layout->chunk_rows + (e.rows % layout->chunk_rows != 0);
        if (const auto sizes = stored_sizes(ds, nchunks, layout->chunk_rows, name, context)) {
            // Every row is written below.
            auto out = allocate_for(bytes, what, context, [&] { return array2d<T>(e.rows, e.cols, init::none); });
            read_fast(ds, *layout, *sizes, out, name, context);
            return out;
        }
    }
    // HDF5 leaves the elements of never-written chunks alone, so they must be zero.
    auto out = allocate_for(bytes, what, context, [&] { return array2d<T>(e.rows, e.cols); });
    read_in_range(ds, out.mutable_data(), name, context);
    return out;
}

template <class T>
H5::DataSet create_matrix_dataset(H5::Group& loc, const std::string& name, std::size_t rows, std::size_t cols,
                                  std::size_t chunk_rows, int level) {
    const hsize_t dims[2] = {rows, cols};
    H5::DataSpace space(2, dims);
    H5::DSetCreatPropList dcpl;
    const hsize_t chunk[2] = {std::max<hsize_t>(chunk_rows, 1), std::max<hsize_t>(cols, 1)};
    dcpl.setChunk(2, chunk);
    dcpl.setDeflate(level);
    return loc.createDataSet(name, native_type<T>(), space, dcpl);
}

template <class T>
void write_matrix_rows(const H5::DataSet& ds, const T* values, std::size_t n, std::size_t cols,
                       std::size_t first_row) {
    if (n == 0 || cols == 0) return;
    const std::vector<hsize_t> dims = dataset_extents(ds);
    if (dims.size() != 2 || dims[1] != cols || first_row > dims[0] || n > dims[0] - first_row)
        throw std::invalid_argument("write_matrix_rows: rows outside the dataset");
    const std::size_t total = static_cast<std::size_t>(dims[0]);
    const auto layout = fast_layout<T>(ds);
    if (!layout) {
        write_plain(ds, values, n, cols, first_row);
        return;
    }
    // Whole chunks inside the range go the fast way; rows that share a chunk with
    // rows outside it go through HDF5, which merges them into that chunk.
    const std::size_t cr = layout->chunk_rows;
    const std::size_t end = first_row + n;
    const std::size_t fast_begin = (first_row + cr - 1) / cr * cr;
    const std::size_t fast_end = end == total ? end : end / cr * cr;
    if (fast_begin >= fast_end) {
        write_plain(ds, values, n, cols, first_row);
        return;
    }
    write_plain(ds, values, fast_begin - first_row, cols, first_row);
    write_fast(ds, *layout, values, cols, first_row, total, fast_begin / cr, (fast_end + cr - 1) / cr);
    write_plain(ds, values + (fast_end - first_row) * cols, end - fast_end, cols, fast_end);
}

template <class T>
bool copy_matrix_stored(const H5::DataSet& from, H5::Group& loc, const std::string& name,
                        const std::string& context) {
    const auto layout = fast_layout<T>(from);
    const matrix_extents e = extents_of(from, name, context);
    if (!layout || e.rank != 2 || e.rows == 0 || e.cols == 0) return false;
    std::size_t chunk_elems = 0;
    if (__builtin_mul_overflow(layout->chunk_rows, e.cols, &chunk_elems)) return false;
    const std::size_t chunk_bytes = bytes_for(chunk_elems, sizeof(T), "chunks of " + quoted(name), context);
    const std::size_t chunk_rows = layout->chunk_rows;
    const std::size_t nchunks = e.rows / chunk_rows + (e.rows % chunk_rows != 0);
    const auto sizes = stored_sizes(from, nchunks, chunk_rows, name, context);
    if (!sizes) return false;
    const std::size_t file_size = file_size_of(from);
    std::size_t largest = 0;
    bool unwritten = false;
    for (std::size_t c = 0; c < nchunks; ++c) {
        if ((*sizes)[c] == 0) {
            unwritten = true;
            continue;
        }
        check_stored_size((*sizes)[c], chunk_bytes, file_size, c * chunk_rows, name, context);
        largest = std::max(largest, static_cast<std::size_t>((*sizes)[c]));
    }
    // A chunk never written reads as the fill value; the copy leaves it unwritten
    // too, which reads as zero.
    if (unwritten && missing_chunk_value<T>(from) != T{}) return false;

    H5::DataSet to = create_matrix_dataset<T>(loc, name, e.rows, e.cols, chunk_rows, std::min(layout->level, 9));
    buffer<unsigned char> bytes(largest, init::none);
    for (std::size_t c = 0; c < nchunks; ++c) {
        if ((*sizes)[c] == 0) continue;
        const hsize_t offset[2] = {static_cast<hsize_t>(c * chunk_rows), 0};
        std::uint32_t mask = 0;
        // The stored size was looked up above and nothing has written to the
        // source since, so the chunk fits the buffer.
        h5_check(H5Dread_chunk(from.getId(), H5P_DEFAULT, offset, &mask, bytes.data()), "H5Dread_chunk");
        h5_check(H5Dwrite_chunk(to.getId(), H5P_DEFAULT, mask, offset, static_cast<std::size_t>((*sizes)[c]),
                                bytes.data()),
                 "H5Dwrite_chunk");
    }
    return true;
}

#define VEKBASE_CHUNK_CODEC(T)                                                                                   \
    template std::optional<row_chunk_layout> fast_layout<T>(const H5::DataSet&);                                 \
    template array2d<T> read_matrix<T>(const H5::DataSet&, const std::string&, const std::string&);              \
    template H5::DataSet create_matrix_dataset<T>(H5::Group&, const std::string&, std::size_t, std::size_t,      \
                                                  std::size_t, int);                                             \
    template void write_matrix_rows<T>(const H5::DataSet&, const T*, std::size_t, std::size_t, std::size_t);  \
    template bool copy_matrix_stored<T>(const H5::DataSet&, H5::Group&, const std::string&, const std::string&);

VEKBASE_CHUNK_CODEC(std::int8_t)
VEKBASE_CHUNK_CODEC(float)

#undef VEKBASE_CHUNK_CODEC

}  // namespace vekbase
