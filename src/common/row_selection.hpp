#pragma once
/// Selections of matrix rows, and what a reader of stored rows hands them to.
///
/// A selection is a list of runs of consecutive rows, in ascending order and
/// disjoint, plus one range of columns.  A reader delivers the selected rows
/// piece by piece (a piece never crosses the reader's own blocks, such as the
/// chunks of a file), possibly from several threads at once; a sink decides
/// where each piece goes.  The sinks below put the rows into a matrix, in the
/// order of the runs or in any order the caller asked for.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vekbase {

/// Rows first .. first + count - 1.
struct row_run {
    std::size_t first = 0, count = 0;
};

/// Where a reader puts the rows it reads.
template <class T>
struct row_sink {
    /// Receives rows first .. first + count - 1 (the selected columns only): row
    /// k of them starts at rows + k * stride.  Called once per piece, possibly on
    /// several threads at once (never for the same rows twice).  Should it throw,
    /// the reader stops and rethrows the first exception on the calling thread.
    std::function<void(std::size_t first, std::size_t count, const T* rows, std::size_t stride)> deliver;
    /// Optional, called on the calling thread: where rows first .. first + count
    /// - 1 may be written straight away (count rows of the selected width, one
    /// after the other), or nullptr to have them delivered instead.
    std::function<T*(std::size_t first, std::size_t count)> destination;
};

/// [start, stop) as a run, once 0 <= start <= stop <= n: std::out_of_range
/// otherwise, or std::invalid_argument for a reversed range, naming the valid
/// range.  `what` names the range ("rows", "lines") and `of` what it counts
/// ("the 10 signals of the scan").
inline row_run checked_range(std::int64_t start, std::int64_t stop, std::size_t n, const char* what,
                             const std::string& of) {
    const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(n, INT64_MAX));
    // Appended piece by piece: GCC 12 warns falsely about "[" + std::to_string(...).
    std::string range = "[";
    range += std::to_string(start);
    range += ", ";
    range += std::to_string(stop);
    range += ")";
    if (start < 0 || stop < 0 || start > limit || stop > limit)
        throw std::out_of_range(std::string(what) + " " + range + " outside " + of + "; start and stop must lie in 0 to " +
                                std::to_string(n));
    if (start > stop)
        throw std::invalid_argument(std::string(what) + " " + range + " are reversed; start must not exceed stop");
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(stop - start)};
}

/// Index `i` of n, negative ones counted from the end (Python's rule); outside
/// [-n, n) std::out_of_range naming the valid indices.  `what` names the index
/// ("row") and `of` what it counts.
inline std::size_t checked_index(std::int64_t i, std::size_t n, const char* what, const std::string& of) {
    const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(n, INT64_MAX));
    const std::int64_t r = i < 0 ? i + limit : i;
    if (r < 0 || r >= limit)
        throw std::out_of_range(std::string(what) + " " + std::to_string(i) + " outside " + of +
                                (n ? "; indices run from -" + std::to_string(n) + " to " + std::to_string(n - 1)
                                   : ", which has none"));
    return static_cast<std::size_t>(r);
}

/// Throws std::invalid_argument unless the runs are ascending, disjoint, not
/// empty and within `rows` rows (callers check their users' arguments first,
/// with messages of their own; this guards the readers).
inline void check_runs(std::span<const row_run> runs, std::size_t rows) {
    std::size_t next = 0;
    for (const row_run& r : runs) {
        if (r.count == 0 || r.first < next || r.first > rows || r.count > rows - r.first)
            throw std::invalid_argument("row selection: runs must be ascending, disjoint and within the rows");
        next = r.first + r.count;
    }
}

/// The runs of consecutive rows in `sorted` (ascending, no repeats).
inline std::vector<row_run> runs_of(std::span<const std::size_t> sorted) {
    std::vector<row_run> runs;
    for (std::size_t r : sorted) {
        if (!runs.empty() && runs.back().first + runs.back().count == r)
            ++runs.back().count;
        else
            runs.push_back({r, 1});
    }
    return runs;
}

/// A sink that writes the rows of `runs` one after the other into `out`, rows
/// of `width` values: the first run's rows first.
template <class T>
row_sink<T> rows_in_order(std::span<const row_run> runs, T* out, std::size_t width) {
    // Row offset in `out` of each run, found by the run's first row.
    auto starts = std::make_shared<std::vector<std::pair<std::size_t, std::size_t>>>();
    starts->reserve(runs.size());
    std::size_t at = 0;
    for (const row_run& r : runs) {
        starts->push_back({r.first, at});
        at += r.count;
    }
    auto place = [starts](std::size_t row) {
        auto it = std::upper_bound(starts->begin(), starts->end(), row,
                                   [](std::size_t v, const auto& s) { return v < s.first; });
        --it;  // the run holding `row`: a reader only hands out selected rows
        return it->second + (row - it->first);
    };
    row_sink<T> sink;
    sink.destination = [place, out, width](std::size_t first, std::size_t) { return out + place(first) * width; };
    sink.deliver = [place, out, width](std::size_t first, std::size_t count, const T* rows, std::size_t stride) {
        T* dst = out + place(first) * width;
        for (std::size_t k = 0; k < count; ++k) std::memcpy(dst + k * width, rows + k * stride, width * sizeof(T));
    };
    return sink;
}

/// Rows wanted in any order, repeats allowed: the runs to read, and where each
/// row goes.
struct row_gather {
    std::vector<row_run> runs;
    /// (row, position in the result), sorted.
    std::vector<std::pair<std::size_t, std::size_t>> places;
};

inline row_gather plan_gather(std::span<const std::size_t> rows) {
    row_gather g;
    g.places.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) g.places.push_back({rows[i], i});
    std::sort(g.places.begin(), g.places.end());
    std::vector<std::size_t> unique;
    unique.reserve(rows.size());
    for (const auto& p : g.places)
        if (unique.empty() || unique.back() != p.first) unique.push_back(p.first);
    g.runs = runs_of(unique);
    return g;
}

/// A sink that puts every row of `g` (which must outlive it) at its places in
/// `out` (rows of `width`).  Rows whose places follow one another in the result
/// are written in place.
template <class T>
row_sink<T> rows_gathered(const row_gather& g, T* out, std::size_t width) {
    const auto* places = &g.places;
    auto first_place = [places](std::size_t row) {
        return std::lower_bound(places->begin(), places->end(), std::pair<std::size_t, std::size_t>{row, 0});
    };
    row_sink<T> sink;
    sink.destination = [first_place, places, out, width](std::size_t first, std::size_t count) -> T* {
        auto it = first_place(first);
        // Every row has a place: a further place among these rows is a repeat.
        if (static_cast<std::size_t>(places->end() - it) < count) return nullptr;
        const auto end = it + static_cast<std::ptrdiff_t>(count);
        if (end != places->end() && end->first < first + count) return nullptr;
        for (std::size_t k = 0; k < count; ++k)
            if (it[k].first != first + k || it[k].second != it[0].second + k) return nullptr;
        return out + it->second * width;
    };
    sink.deliver = [first_place, places, out, width](std::size_t first, std::size_t count, const T* rows,
                                                     std::size_t stride) {
        for (auto it = first_place(first); it != places->end() && it->first < first + count; ++it)
            std::memcpy(out + it->second * width, rows + (it->first - first) * stride, width * sizeof(T));
    };
    return sink;
}

}  // namespace vekbase
