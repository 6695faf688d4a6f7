#include "storage/chunk_codec.hpp"

#include <libdeflate.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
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

// One-core cost of the codec per uncompressed byte (ns), which sizes each
// step's team: a thread per thread_work_ns of it, and never more than items.
constexpr double inflate_ns_per_byte = 1.0, deflate_ns_per_byte = 5.0;

/// Threads worth a step of `n` items of `item_bytes` bytes at `ns_per_byte`,
/// plus the calling thread, within `threads`.
int step_threads(int threads, std::size_t n, std::size_t item_bytes, double ns_per_byte) {
    if (n <= 1 || n * item_bytes < parallel_step_bytes) return 1;
    return std::min(threads, loop_threads(n, 1, static_cast<double>(item_bytes) * ns_per_byte) + 1);
}

/// Runs `serial()` on the calling thread (the only thread that touches the
/// file) while the other of `threads` threads run `work(i)` for i in [0, n); the
/// calling thread joins them once its own part is done.  Everything runs on the
/// calling thread for one thread (see step_threads).  `work` must not throw; an
/// exception of `serial` is raised after the threads have joined.
template <class Serial, class Work>
void overlapped(int threads, Serial&& serial, std::size_t n, Work&& work) {
    if (n <= 1 || threads <= 1) {
        serial();
        for (std::size_t i = 0; i < n; ++i) work(i);
        return;
    }
    std::exception_ptr failure;
    const auto items = static_cast<std::ptrdiff_t>(n);
    std::atomic<std::int64_t> last_start{0};
    parallel_region_starts();
    const std::int64_t entered = team_clock();
#pragma omp parallel num_threads(threads)
    {
        raise_to(last_start, team_clock() - entered);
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
    record_team_start(threads, last_start.load(std::memory_order_relaxed));
    if (failure) std::rethrow_exception(failure);
}

// --- reading -------------------------------------------------------------------------

constexpr std::size_t max_inflate_ratio = 1032;

enum class chunk_fault : std::uint8_t { none, bad_stream, too_long, too_short, wrong_raw_size };

const char* fault_text(chunk_fault f) {
    return f == chunk_fault::bad_stream  ? "its deflate stream is damaged"
           : f == chunk_fault::too_long  ? "it inflates to more than the chunk size"
           : f == chunk_fault::too_short ? "it inflates to less than the chunk size"
                                         : "its stored size is not the chunk size";
}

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
    std::vector<std::pair<std::size_t, hsize_t>>* found;
    std::size_t chunk_rows, n_chunks;
    bool misplaced = false;
};

int record_chunk(const hsize_t* offset, unsigned, haddr_t, hsize_t size, void* data) {
    auto* walk = static_cast<chunk_walk*>(data);
    const hsize_t row = offset[0];
    // Chunks of whole rows start at a multiple of the chunk height in column 0;
    // the dataset's rank was checked, and a rank-2 chunk spans every column.
    if (row % walk->chunk_rows != 0 || row / walk->chunk_rows >= walk->n_chunks) {
        walk->misplaced = true;
        return 1;  // stops the walk
    }
    walk->found->push_back({static_cast<std::size_t>(row / walk->chunk_rows), size});
    return 0;
}
#endif

/// Rows of at most this many bytes are read by HDF5 at once when they cannot go
/// straight to the caller.
constexpr std::size_t plain_piece_bytes = std::size_t{4} << 20;

}  // namespace

template <class T>
stored_rows<T>::stored_rows(H5::DataSet ds, std::string name, std::string context)
    : ds_(std::move(ds)), name_(std::move(name)), context_(std::move(context)) {
    const matrix_extents e = extents_of(ds_, name_, context_);
    rows_ = e.rows;
    cols_ = e.cols;
    layout_ = fast_layout<T>(ds_);
    if (layout_) {
        const std::size_t cr = layout_->chunk_rows;
        if (__builtin_mul_overflow(cr, cols_, &chunk_elems_))
            throw memory_refusal(context_ + ": chunks of " + quoted(name_) + " exceed memory's address range");
        chunk_bytes_ = bytes_for(chunk_elems_, sizeof(T), "chunks of " + quoted(name_), context_);
        n_chunks_ = rows_ / cr + (rows_ % cr != 0);
        file_size_ = file_size_of(ds_);
        fill_ = missing_chunk_value<T>(ds_);
        block_rows_ = cr;
        return;
    }
    const std::size_t row_bytes = std::max<std::size_t>(1, cols_ * sizeof(T));
    block_rows_ = std::max<std::size_t>(1, (std::size_t{1} << 20) / row_bytes);
    H5::DSetCreatPropList dcpl = ds_.getCreatePlist();
    if (dcpl.getLayout() == H5D_CHUNKED) {
        hsize_t chunk[H5S_MAX_RANK] = {};
        if (h5_check(H5Pget_chunk(dcpl.getId(), H5S_MAX_RANK, chunk), "H5Pget_chunk") >= 1 && chunk[0] > 0)
            block_rows_ = static_cast<std::size_t>(std::min<hsize_t>(chunk[0], SIZE_MAX));
    }
}

template <class T>
void stored_rows<T>::look_up(std::span<const std::size_t> chunks) {
    if (index_complete_) return;
    std::size_t unknown = 0;
    for (std::size_t c : chunks) unknown += index_.count(c) == 0;
    if (unknown == 0) return;
    const std::size_t cr = layout_->chunk_rows;
#if H5_VERSION_GE(1, 14, 0)
    // One walk of the whole index is cheaper than looking up a good share of its
    // chunks one by one.
    if (unknown * 8 > n_chunks_) {
        std::vector<std::pair<std::size_t, hsize_t>> found;
        chunk_walk walk{&found, cr, n_chunks_};
        h5_check(H5Dchunk_iter(ds_.getId(), H5P_DEFAULT, record_chunk, &walk), "H5Dchunk_iter");
        if (walk.misplaced)
            throw std::runtime_error(context_ + ": a chunk of " + quoted(name_) + " lies outside its rows");
        index_.clear();
        for (const auto& [c, size] : found) index_[c] = {size, true};
        index_complete_ = true;
        return;
    }
#endif
    // A lookup by offset descends the chunk index once.  (HDF5 1.10's chunk-info
    // calls walk the whole index for every chunk, which made a file of many small
    // chunks quadratic to read.)  It fails for a chunk that was never written, on
    // HDF5 1.10 at least: HDF5's own read then serves that chunk, and gives it the
    // fill value as it should.
    for (std::size_t c : chunks) {
        if (index_.count(c)) continue;
        const hsize_t offset[2] = {static_cast<hsize_t>(c * cr), 0};
        hsize_t size = 0;
        const herr_t rc = H5Dget_chunk_storage_size(ds_.getId(), offset, &size);
        if (rc < 0) forget_hdf5_failure();
        index_[c] = rc < 0 ? chunk_entry{0, false} : chunk_entry{size, true};
    }
}

template <class T>
std::optional<std::vector<hsize_t>> stored_rows<T>::stored_sizes() {
    if (!layout_) return std::nullopt;
    const std::string what = "the chunk index of " + quoted(name_);
    auto all = allocate_for(bytes_for(n_chunks_, sizeof(std::size_t), what, context_), what, context_,
                            [&] { return std::vector<std::size_t>(n_chunks_); });
    for (std::size_t c = 0; c < n_chunks_; ++c) all[c] = c;
    look_up(all);
    std::vector<hsize_t> sizes(n_chunks_, 0);
    for (std::size_t c = 0; c < n_chunks_; ++c) {
        const auto it = index_.find(c);
        if (it == index_.end()) continue;  // the index was walked whole: never written
        if (!it->second.found) return std::nullopt;
        sizes[c] = it->second.size;
    }
    return sizes;
}

template <class T>
T* stored_rows<T>::scratch(std::size_t elements) {
    if (scratch_.size() < elements) {
        const std::string what = "a block of " + quoted(name_);
        scratch_ = buffer<T>();  // the old block goes before the new one is made
        scratch_ = allocate_for(bytes_for(elements, sizeof(T), what, context_), what, context_,
                                [&] { return buffer<T>(elements, init::none); });
    }
    return scratch_.data();
}

template <class T>
void stored_rows<T>::read_plain(row_run run, std::size_t col0, std::size_t col1, const row_sink<T>& sink) {
    const std::size_t width = col1 - col0;
    const int rank = cols_ == 1 && dataset_extents(ds_).size() == 1 ? 1 : 2;
    auto read_into = [&](row_run piece, T* dst) {
        // HDF5 leaves the values of never-written chunks alone when the dataset
        // says never to fill them: they must read as zero.
        std::fill(dst, dst + piece.count * width, T{});
        H5::DataSpace file_space = ds_.getSpace();
        const hsize_t start[2] = {piece.first, col0};
        const hsize_t count[2] = {piece.count, width};
        file_space.selectHyperslab(H5S_SELECT_SET, count, start);
        H5::DataSpace memory_space(rank, count);
        read_in_range(ds_, native_type<T>(), dst, memory_space, file_space, name_, type_name<T>(), context_);
    };
    if (sink.destination) {
        if (T* dst = sink.destination(run.first, run.count)) {
            read_into(run, dst);
            return;
        }
    }
    const std::size_t step =
        std::max<std::size_t>(1, std::min(block_rows_, plain_piece_bytes / std::max<std::size_t>(1, width * sizeof(T))));
    T* buf = scratch(std::min(step, run.count) * width);
    for (std::size_t r = run.first, end = run.first + run.count; r < end; r += step) {
        const row_run piece{r, std::min(step, end - r)};
        read_into(piece, buf);
        sink.deliver(piece.first, piece.count, buf, width);
    }
}

template <class T>
void stored_rows<T>::read(std::span<const row_run> runs, std::size_t col0, std::size_t col1,
                          const row_sink<T>& sink) {
    check_runs(runs, rows_);
    if (!(col0 < col1 && col1 <= cols_))
        throw std::invalid_argument("row selection: columns outside the dataset");
    if (runs.empty()) return;
    if (!layout_) {
        for (const row_run& run : runs) read_plain(run, col0, col1, sink);
        return;
    }
    const std::size_t cr = layout_->chunk_rows, width = col1 - col0;

    // The pieces of the runs, split at chunk boundaries, and the chunks holding them.
    struct planned_chunk {
        std::size_t index = 0, piece_begin = 0, piece_end = 0;
        T* direct = nullptr;          // inflated straight into the caller's rows
        std::size_t offset = 0, size = 0;  // its bytes in its batch
        std::uint32_t mask = 0;      // its filter mask (bit 0 set: stored without deflate)
    };
    std::vector<row_run> pieces;
    std::vector<planned_chunk> chunks;
    for (const row_run& run : runs) {
        for (std::size_t r = run.first, end = run.first + run.count; r < end;) {
            const std::size_t c = r / cr, e = std::min(end, (c + 1) * cr);
            if (chunks.empty() || chunks.back().index != c) chunks.push_back({c, pieces.size(), pieces.size()});
            pieces.push_back({r, e - r});
            chunks.back().piece_end = pieces.size();
            r = e;
        }
    }
    {
        std::vector<std::size_t> needed(chunks.size());
        for (std::size_t i = 0; i < chunks.size(); ++i) needed[i] = chunks[i].index;
        look_up(needed);
    }

    // Plan: fill the never-written chunks, leave the unfound ones to HDF5, and
    // group the stored ones into batches of bounded compressed size.
    std::vector<std::vector<std::size_t>> batches;  // positions in `chunks`
    std::vector<std::size_t> batch_bytes;
    std::vector<std::size_t> missing, unfound;
    std::size_t largest_batch = 0, max_piece = 0;
    bool any_scratch = false;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        planned_chunk& p = chunks[i];
        const std::size_t first = p.index * cr;
        const auto found = index_.find(p.index);
        const chunk_entry entry = found != index_.end() ? found->second : chunk_entry{};
        if (!entry.found) {
            unfound.push_back(i);
            continue;
        }
        const row_run& only = pieces[p.piece_begin];
        if (sink.destination && p.piece_end - p.piece_begin == 1 && only.first == first && only.count == cr &&
            width == cols_)
            p.direct = sink.destination(first, cr);
        if (entry.size == 0) {
            missing.push_back(i);
            for (std::size_t k = p.piece_begin; k < p.piece_end; ++k) max_piece = std::max(max_piece, pieces[k].count);
            continue;
        }
        check_stored_size(entry.size, chunk_bytes_, file_size_, first, name_, context_);
        any_scratch = any_scratch || !p.direct;
        if (batches.empty() || batch_bytes.back() >= codec_batch_bytes) {
            batches.emplace_back();
            batch_bytes.push_back(0);
        }
        p.offset = batch_bytes.back();
        p.size = static_cast<std::size_t>(entry.size);
        batches.back().push_back(i);
        batch_bytes.back() += p.size;
        largest_batch = std::max(largest_batch, batch_bytes.back());
    }

    // Chunks never written hold the fill value, as HDF5 would give them.
    if (!missing.empty()) {
        buffer<T> fill;
        for (std::size_t i : missing) {
            const planned_chunk& p = chunks[i];
            if (p.direct) {
                std::fill(p.direct, p.direct + chunk_elems_, fill_);
                continue;
            }
            if (fill.empty()) {
                const std::string what = "fill values of " + quoted(name_);
                fill = allocate_for(bytes_for(max_piece * width, sizeof(T), what, context_), what, context_,
                                    [&] { return buffer<T>(max_piece * width, init::none); });
                std::fill(fill.begin(), fill.end(), fill_);
            }
            for (std::size_t k = p.piece_begin; k < p.piece_end; ++k)
                sink.deliver(pieces[k].first, pieces[k].count, fill.data(), width);
        }
    }
    for (std::size_t i : unfound)
        for (std::size_t k = chunks[i].piece_begin; k < chunks[i].piece_end; ++k)
            read_plain(pieces[k], col0, col1, sink);
    if (batches.empty()) return;

    const int threads = parallel_threads();
    T* const scratch_base = any_scratch ? scratch(static_cast<std::size_t>(threads) * chunk_elems_) : nullptr;
    // Two batches are held at once: one being read, one being inflated.
    buffer<unsigned char> bytes[2] = {buffer<unsigned char>(largest_batch, init::none),
                                      buffer<unsigned char>(batches.size() > 1 ? largest_batch : 0, init::none)};
    auto decompressors = make_decompressors(threads);
    std::vector<chunk_fault> faults;
    std::vector<std::exception_ptr> failures;

    auto fetch = [&](std::size_t s) {
        for (std::size_t i : batches[s]) {
            planned_chunk& c = chunks[i];
            const hsize_t offset[2] = {static_cast<hsize_t>(c.index * cr), 0};
            std::uint32_t mask = 0;
            // The stored size was looked up above and nothing has written to the
            // file since, so the chunk fits the room planned for it.
            h5_check(H5Dread_chunk(ds_.getId(), H5P_DEFAULT, offset, &mask, bytes[s % 2].data() + c.offset),
                     "H5Dread_chunk");
            c.mask = mask;
        }
    };
    auto inflate = [&](std::size_t s, std::size_t k) noexcept {
        const planned_chunk& c = chunks[batches[s - 1][k]];
        T* dst = c.direct ? c.direct : scratch_base + thread_slot() * chunk_elems_;
        const unsigned char* src = bytes[(s - 1) % 2].data() + c.offset;
        if (c.mask & 1u) {  // deflate was skipped for this chunk: stored as it is
            if (c.size == chunk_bytes_) std::memcpy(dst, src, chunk_bytes_);
            else faults[k] = chunk_fault::wrong_raw_size;
        } else {
            std::size_t produced = 0;
            const libdeflate_result r = libdeflate_zlib_decompress(decompressors[thread_slot()].get(), src, c.size,
                                                                   dst, chunk_bytes_, &produced);
            if (r == LIBDEFLATE_INSUFFICIENT_SPACE) faults[k] = chunk_fault::too_long;
            else if (r != LIBDEFLATE_SUCCESS) faults[k] = chunk_fault::bad_stream;
            else if (produced != chunk_bytes_) faults[k] = chunk_fault::too_short;
        }
        if (faults[k] != chunk_fault::none || c.direct) return;
        try {
            const std::size_t first = c.index * cr;
            for (std::size_t p = c.piece_begin; p < c.piece_end; ++p)
                sink.deliver(pieces[p].first, pieces[p].count, dst + (pieces[p].first - first) * cols_ + col0, cols_);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };

    // Step s reads batch s while batch s - 1 inflates.
    for (std::size_t s = 0; s <= batches.size(); ++s) {
        const std::size_t n = s == 0 ? 0 : batches[s - 1].size();
        faults.assign(n, chunk_fault::none);
        failures.assign(n, nullptr);
        overlapped(
            step_threads(threads, n, chunk_bytes_, inflate_ns_per_byte),
            [&] {
                if (s < batches.size()) fetch(s);
            },
            n, [&](std::size_t k) { inflate(s, k); });
        for (std::size_t k = 0; k < n; ++k)
            if (faults[k] != chunk_fault::none)
                throw std::runtime_error(
                    corrupt_chunk(context_, name_, chunks[batches[s - 1][k]].index * cr, fault_text(faults[k])));
        for (std::size_t k = 0; k < n; ++k)
            if (failures[k]) std::rethrow_exception(failures[k]);
    }
}

namespace {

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
    for (std::size_t s = 0; s <= nbatches; ++s) {
        const std::size_t n = s < nbatches ? batch_size(s) : 0;
        overlapped(
            step_threads(threads, n, chunk_bytes, deflate_ns_per_byte),
            [&] {
                if (s > 0) store(s - 1);
            },
            n, [&](std::size_t k) { compress(s, k); });
    }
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
    stored_rows<T> source(ds, name, context);
    // Every row is written: inflated, filled, or read by HDF5 into zeros.
    auto out = allocate_for(bytes, what, context, [&] { return array2d<T>(e.rows, e.cols, init::none); });
    const row_run all{0, e.rows};
    source.read({&all, 1}, 0, e.cols, rows_in_order<T>({&all, 1}, out.mutable_data(), e.cols));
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
    stored_rows<T> source(from, name, context);
    const auto sizes = source.stored_sizes();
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
    template class stored_rows<T>;                                                                               \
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
