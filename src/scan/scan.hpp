#pragma once
/// One acquisition in memory: the int8 signal matrix (row = line * cols + col),
/// its header, labels, optional start indices and source path, and, while the
/// samples are still on disk, the source that will read them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/array.hpp"
#include "header/header.hpp"
#include "labels/labels.hpp"
#include "scan/data_source.hpp"

namespace vekbase {

enum class mirror_axis { x, y };
/// The reductions of a C-scan image: largest sample, largest magnitude (|-128|
/// saturated to 127), sum of squared samples.
enum class image_mode { max, absmax, power };

/// "max", "absmax" or "power"; std::invalid_argument "Unsupported image type: "
/// followed by the text otherwise.
image_mode parse_image_mode(std::string_view mode);

/// A C-scan image of (nlines, cols): int8 `counts` for max and absmax, float
/// `power` for power.
struct c_scan_image {
    image_mode mode = image_mode::absmax;
    array2d<std::int8_t> counts;
    array2d<float> power;
};
enum class downsample_mode { decimate, mean, median, sample };

/// Per-signal start indices; absent and present-but-empty differ.
using start_list = std::optional<std::vector<std::int32_t>>;

/// A new signal matrix with the header and start list that describe it, built
/// completely before it replaces a scan's (or goes into a copy).
struct new_signals {
    array2d<std::int8_t> data;
    vek_header header;
    start_list starts;
};

/// Receives signals first .. first + count - 1, row k of them (every sample)
/// at rows + k * (samples per signal).
using signal_block_body = std::function<void(std::size_t first, std::size_t count, const std::int8_t* rows)>;

class vek_scan {
public:
    // Loading a deferred scan is logically const (its samples are the same value
    // before and after), so reading operations on a const scan may install them.
    mutable array2d<std::int8_t> data;
    vek_header header;
    vek_labels labels;
    start_list starts;
    std::string path;
    mutable std::unique_ptr<data_source> source;

    vek_scan() = default;
    /// Throws "Data mismatch with header." unless data is (nlines * scanspline) x scanlen.
    /// Without labels every signal is unlabeled.
    vek_scan(array2d<std::int8_t> data_, vek_header header_, start_list starts_ = std::nullopt,
             std::optional<vek_labels> labels_ = std::nullopt);

    /// Copies load the source scan first; the copy is always loaded.
    vek_scan(const vek_scan& other);
    vek_scan& operator=(const vek_scan& other);
    /// Moves leave the source empty and not deferred.
    vek_scan(vek_scan&& other) noexcept;
    vek_scan& operator=(vek_scan&& other) noexcept;
    ~vek_scan();

    /// Reads the samples of a deferred scan; unchanged (still deferred) on failure.
    void ensure_loaded() const;
    bool loaded() const noexcept { return !source; }
    /// The source's row count while deferred, else the matrix's; never reads a file.
    std::size_t n_signals() const noexcept;

    /// Throws "Data mismatch with header." unless the loaded matrix matches the grid
    /// and scan length of the header (which its setter does not check).
    void check_grid() const;
    /// The same check without loading: a deferred scan's signals are the rows
    /// and samples its file announced when it was opened.
    void check_layout() const;

    /// Samples per signal, from the matrix or, while deferred, from the file; never reads it.
    std::size_t signal_length() const noexcept;
    /// A new matrix for `rows` signals of `width` samples.  A loaded scan holds
    /// more already; a deferred one's file may declare signals no memory can
    /// hold, which are refused (a memory_refusal naming the file) before
    /// anything is allocated.
    array2d<std::int8_t> signal_matrix(std::size_t rows, std::size_t width, init how) const;
    /// Calls `body` for blocks of signals that together hold every signal once:
    /// a loaded scan's matrix as one block, on the calling thread; a deferred
    /// scan's blocks as its source reads them, several at once on the reader's
    /// threads.  Never loads: memory is the source's few blocks.  Nothing is
    /// called for a scan without signals or samples.
    void for_each_block(const signal_block_body& body) const;

    // --- signals by index: std::out_of_range "scan index out of range" outside --------
    /// Row `i`, which must be below n_signals(); never reads the file.
    std::size_t signal_row(std::size_t i) const;
    /// Row `i` counted from the end when negative (Python's rule); never reads the file.
    std::size_t wrapped_signal_row(std::int64_t i) const;
    /// Row of grid point (line, col), both inside the header's grid (no counting
    /// from the end); never reads the file.
    std::size_t grid_row(std::int64_t line, std::int64_t col) const;
    /// Loads the samples and returns `row` once it lies in the loaded matrix, which
    /// may hold fewer rows than the deferred source announced.
    std::size_t loaded_row(std::size_t row) const;
    /// Copies of rows start, start + step, ... (`count` of them, all in the matrix).
    array2d<std::int8_t> strided_rows(std::size_t start, std::ptrdiff_t step, std::size_t count) const;

    /// The header's time axis for the full scan length, or for signal `index`
    /// starting at its start index when that is positive.
    buffer<double> time_axis(std::optional<std::size_t> index) const;

    /// Replaces the labels, once the loaded signals confirm that there is one per
    /// signal, the names cover the largest value and the set is consistent.
    void set_labels(vek_labels new_labels);

    /// Installs new signals, header and starts; labels and path stay.
    void install(new_signals s);
    /// A new scan with these signals, header and starts and this scan's labels and path.
    vek_scan with_signals(new_signals s) const;

    // --- grid (spatial) operations: the copying forms keep the path ----------------
    void rotate(int degrees);
    vek_scan rotated(int degrees) const;
    void mirror(mirror_axis axis);
    vek_scan mirrored(mirror_axis axis) const;
    vek_scan rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                              std::int64_t col_end) const;
    void rectangle_select_ip(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                             std::int64_t col_end);
    /// rectangle_select without loading: a deferred scan reads only the rows of
    /// the rectangle from its file and stays deferred (the result is loaded).
    vek_scan crop(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                  std::int64_t col_end) const;
    void crop_ip(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start, std::int64_t col_end);
    /// New row k holds old row perm[k]; labels and starts follow when they have one
    /// entry per signal and are left as they are otherwise.
    void permute_signals(std::span<const std::size_t> perm);
    /// The same as a new scan, built from this one's rows in one pass.
    vek_scan permuted(std::span<const std::size_t> perm) const;

    // --- time-axis operations -----------------------------------------------------
    vek_scan time_range_select(double start_time, double end_time) const;
    void time_range_select_ip(double start_time, double end_time);
    void zgate_ip(double threshold, std::int64_t length);
    vek_scan zgate_copy(double threshold, std::int64_t length) const;
    void downsample(std::uint64_t factor, downsample_mode mode);
    vek_scan downsampled(std::uint64_t factor, downsample_mode mode) const;

    // --- the same, streamed: results equal to the forms above; a deferred scan
    // stays deferred and its file is read block by block straight into the
    // result, so memory is the result plus a few blocks.  The in-place forms
    // leave this scan loaded, holding the result.
    vek_scan streamed_time_range_select(double start_time, double end_time) const;
    void streamed_time_range_select_ip(double start_time, double end_time);
    vek_scan streamed_zgate(double threshold, std::int64_t length) const;
    void streamed_zgate_ip(double threshold, std::int64_t length);
    vek_scan streamed_downsample(std::uint64_t factor, downsample_mode mode) const;
    void streamed_downsample_ip(std::uint64_t factor, downsample_mode mode);

    // --- C-scan images and normalised data ----------------------------------------
    array2d<std::int8_t> image_max() const;
    array2d<std::int8_t> image_absmax() const;
    array2d<float> image_power() const;
    array2d<float> normalized_data() const;
    /// The image of the samples between two times in ns (rounded as
    /// time_range_select rounds them), or of all samples.  A deferred scan stays
    /// deferred: its file is read block by block, never held whole.
    c_scan_image image_of(image_mode mode, std::optional<std::pair<double, double>> window) const;

    // --- parts of the signals --------------------------------------------------------
    // Fresh copies, from memory when loaded; a deferred scan reads only the blocks
    // of its file that hold them and stays deferred.  Indices outside their range
    // throw std::out_of_range, reversed ranges std::invalid_argument, both naming
    // the valid range; a scan whose header does not describe its signals throws
    // "Data mismatch with header." for the parts that need the grid or time axis.
    /// Rows [start, stop), 0 <= start <= stop <= n_signals().
    array2d<std::int8_t> read_rows(std::int64_t start, std::int64_t stop) const;
    /// Rows in the order given, repeats allowed; negative indices count from the
    /// end (Python's rule).
    array2d<std::int8_t> take_rows(std::span<const std::int64_t> rows) const;
    /// The signal at grid point (line, col) as one row.
    array2d<std::int8_t> signal_at(std::int64_t line, std::int64_t col) const;
    /// The signals of grid lines [line_start, line_stop) and columns [col_start,
    /// col_stop), line by line (the rows a rectangle_select would keep).
    array2d<std::int8_t> region(std::int64_t line_start, std::int64_t line_stop, std::int64_t col_start,
                                std::int64_t col_stop) const;
    /// The samples between two times in ns (as time_range_select cuts them) of
    /// rows [start, stop).
    array2d<std::int8_t> window(double start_time, double end_time, std::int64_t start, std::int64_t stop) const;
};

/// Samples [first, last) of signals of `len` samples that lie between two times
/// in ns: each time rounded to the nearest sample of the header's time axis
/// (tzero, samplerate), the end's sample excluded, clipped to the signal.
/// std::invalid_argument "Invalid time range [start, end] ns" when none remains.
std::pair<std::size_t, std::size_t> window_columns(const vek_header& header, std::size_t len, double start_time,
                                                   double end_time);

/// Throws std::invalid_argument unless a per-signal list of `what` has one entry
/// per signal; operations that select or accumulate per signal call it first.
void check_per_signal(std::size_t count, std::size_t n_signals, const char* what);

}  // namespace vekbase
