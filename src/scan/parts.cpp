// Parts of a scan's signals: a range or a list of rows, one signal, a rectangle
// of the grid, a time window.  A loaded scan copies them from memory; a deferred
// one asks its source for exactly those rows and samples, so reading one A-scan
// of a large file inflates one block of it, and the scan stays deferred.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan/scan.hpp"

namespace vekbase {
namespace {

// Copies chosen rows and samples of a scan into a fresh matrix. The public methods turn line,
// column, row or time limits into checked row runs and a sample range, and copy_runs fills the
// result from them. take_rows works on its own because its rows may come in any order and repeat.
// Limits are checked before the result is allocated, and nothing here makes a deferred scan load
// itself.
std::string signals_of(std::size_t n) { return "the " + std::to_string(n) + " signals of the scan"; }

/// Columns [col0, col1) of the rows of `runs`, one run after the other.
array2d<std::int8_t> copy_runs(const vek_scan& s, const std::vector<row_run>& runs, std::size_t col0,
                               std::size_t col1) {
    std::size_t total = 0;
    for (const row_run& r : runs) total += r.count;
    const std::size_t width = col1 - col0;
    array2d<std::int8_t> out = s.signal_matrix(total, width, init::none);
    // With no rows or no samples the result keeps its shape, and neither memcpy nor the source is
    // called.
    if (out.size() == 0) return out;
    if (s.loaded()) {
        std::size_t at = 0;
        // `at` runs on across the runs: {4, 2} and {9, 1} put rows 4, 5 and 9 into output rows 0,
        // 1 and 2.
        for (const row_run& r : runs)
            for (std::size_t k = 0; k < r.count; ++k) std::memcpy(out.mutable_row(at++), s.data.row(r.first + k) + col0, width);
        return out;
    }
    s.source->read_rows(runs, col0, col1, rows_in_order<std::int8_t>(runs, out.mutable_data(), width));
    return out;
}

// An empty range becomes an empty list, so no run of zero rows reaches copy_runs.
std::vector<row_run> one_run(row_run r) { return r.count ? std::vector<row_run>{r} : std::vector<row_run>{}; }

}  // namespace

array2d<std::int8_t> vek_scan::read_rows(std::int64_t start, std::int64_t stop) const {
    const std::size_t n = n_signals();
    const row_run r = checked_range(start, stop, n, "rows", signals_of(n));
    return copy_runs(*this, one_run(r), 0, signal_length());
}

array2d<std::int8_t> vek_scan::take_rows(std::span<const std::int64_t> rows) const {
    const std::size_t n = n_signals();
    std::vector<std::size_t> wanted(rows.size());
    // All indices are resolved before the matrix is allocated, so a bad one throws before any
    // sample is read.
    for (std::size_t i = 0; i < rows.size(); ++i) wanted[i] = checked_index(rows[i], n, "row", signals_of(n));
    const std::size_t len = signal_length();
    array2d<std::int8_t> out = signal_matrix(wanted.size(), len, init::none);
    if (out.size() == 0) return out;
    if (loaded()) {
        for (std::size_t i = 0; i < wanted.size(); ++i) std::memcpy(out.mutable_row(i), data.row(wanted[i]), len);
        return out;
    }
    // The plan serves both sides: its runs tell the source what to read, and the sink built from
    // it puts the rows where the caller asked for them.
    const row_gather g = plan_gather(wanted);
    source->read_rows(g.runs, 0, len, rows_gathered<std::int8_t>(g, out.mutable_data(), len));
    return out;
}

array2d<std::int8_t> vek_scan::signal_at(std::int64_t line, std::int64_t col) const {
    if (line < 0 || col < 0 || line >= header.nlines || col >= header.scanspline)
        throw std::out_of_range("grid point (" + std::to_string(line) + ", " + std::to_string(col) +
                                ") outside the grid of " + std::to_string(header.nlines) + " lines x " +
                                std::to_string(header.scanspline) + " columns; lines run from 0 to " +
                                std::to_string(header.nlines - 1) + ", columns from 0 to " +
                                std::to_string(header.scanspline - 1));
    // Once this passes, nlines * scanspline is known not to overflow and to equal the row count,
    // which the next line relies on. With 100 columns, point (2, 5) is row 205.
    check_layout();
    const auto row = static_cast<std::size_t>(line * header.scanspline + col);  // inside the checked grid
    return copy_runs(*this, {{row, 1}}, 0, signal_length());
}

array2d<std::int8_t> vek_scan::region(std::int64_t line_start, std::int64_t line_stop, std::int64_t col_start,
                                      std::int64_t col_stop) const {
    // Clamped before the cast, since a negative extent would turn into a huge unsigned count.
    const auto lines = static_cast<std::size_t>(std::max<std::int64_t>(header.nlines, 0));
    const auto cols = static_cast<std::size_t>(std::max<std::int64_t>(header.scanspline, 0));
    const row_run l = checked_range(line_start, line_stop, lines, "lines",
                                    "the grid's " + std::to_string(lines) + " lines");
    const row_run c = checked_range(col_start, col_stop, cols, "columns",
                                    "the grid's " + std::to_string(cols) + " columns");
    check_layout();
    std::vector<row_run> runs;
    if (c.count)
        for (std::size_t k = 0; k < l.count; ++k) {
            const std::size_t first = (l.first + k) * cols + c.first;
            // Whole lines follow one another: one run.
            if (!runs.empty() && runs.back().first + runs.back().count == first) runs.back().count += c.count;
            else runs.push_back({first, c.count});
        }
    return copy_runs(*this, runs, 0, signal_length());
}

array2d<std::int8_t> vek_scan::window(double start_time, double end_time, std::int64_t start,
                                      std::int64_t stop) const {
    const std::size_t n = n_signals();
    const row_run r = checked_range(start, stop, n, "rows", signals_of(n));
    // The time window is worked out from the header, so the header must match the signals first.
    check_layout();
    const auto [col0, col1] = window_columns(header, signal_length(), start_time, end_time);
    return copy_runs(*this, one_run(r), col0, col1);
}

}  // namespace vekbase
