// Rotation, mirroring and rectangular cuts of the grid.  Samples never change:
// whole rows move, and labels and start indices move with them.  The copying
// forms build their matrix straight from this scan's rows, in one pass.  A
// rectangle_select loads a deferred scan first; a crop reads only the rows it
// keeps and leaves the scan deferred.

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan/scan.hpp"

namespace vekbase {

namespace {

/// A new matrix whose row k is row `rows[k]` of `data`.
array2d<std::int8_t> gather_rows(const array2d<std::int8_t>& data, std::span<const std::size_t> rows) {
    const std::size_t len = data.cols();
    array2d<std::int8_t> out(rows.size(), len, init::none);
    if (len)
        for (std::size_t k = 0; k < rows.size(); ++k) std::memcpy(out.mutable_row(k), data.row(rows[k]), len);
    return out;
}

/// The signals, labels and start indices of a scan in the order of a permutation.
/// Lists with one entry per signal follow their signals; a list of another
/// length describes no signal in particular and is left as it is (empty here).
struct permuted_signals {
    array2d<std::int8_t> data;
    std::optional<buffer<std::int8_t>> labels;
    start_list starts;
};

permuted_signals permute(const vek_scan& s, std::span<const std::size_t> perm) {
    const std::size_t n = s.data.rows();
    permuted_signals p{gather_rows(s.data, perm), std::nullopt, std::nullopt};
    if (s.labels.size() == n) {
        p.labels.emplace(n, init::none);
        for (std::size_t k = 0; k < n; ++k) (*p.labels)[k] = s.labels.labels[perm[k]];
    }
    if (s.starts && s.starts->size() == n) {
        p.starts.emplace(n);
        for (std::size_t k = 0; k < n; ++k) (*p.starts)[k] = (*s.starts)[perm[k]];
    }
    return p;
}

/// Quarter turns (0 to 3) of a clockwise rotation by `degrees`, taken modulo 360.
int quarter_turns(int degrees) {
    int r = degrees % 360;
    if (r < 0) r += 360;
    if (r % 90 != 0) throw std::invalid_argument("degrees must be 90, 180, or 270.");
    return r / 90;
}

/// New row k of an L x C grid turned clockwise by `turns` quarters holds old row perm[k].
std::vector<std::size_t> rotation(std::size_t L, std::size_t C, int turns) {
    const std::size_t N = L * C;
    std::vector<std::size_t> perm(N);
    if (turns == 2) {
        for (std::size_t k = 0; k < N; ++k) perm[k] = N - 1 - k;
    } else {
        // New grid: C lines of L columns, new (a, b) at row a * L + b.
        for (std::size_t a = 0; a < C; ++a)
            for (std::size_t b = 0; b < L; ++b)
                perm[a * L + b] = turns == 1 ? (L - 1 - b) * C + a : b * C + (C - 1 - a);
    }
    return perm;
}

std::vector<std::size_t> mirroring(std::size_t L, std::size_t C, mirror_axis axis) {
    std::vector<std::size_t> perm(L * C);
    for (std::size_t l = 0; l < L; ++l)
        for (std::size_t c = 0; c < C; ++c)
            perm[l * C + c] = axis == mirror_axis::x ? l * C + (C - 1 - c) : (L - 1 - l) * C + c;
    return perm;
}

std::size_t grid_lines(const vek_header& h) { return static_cast<std::size_t>(h.nlines); }
std::size_t grid_columns(const vek_header& h) { return static_cast<std::size_t>(h.scanspline); }

}  // namespace

void vek_scan::permute_signals(std::span<const std::size_t> perm) {
    permuted_signals p = permute(*this, perm);  // everything new is built before anything is installed
    data = std::move(p.data);
    if (p.labels) labels.labels = std::move(*p.labels);
    if (p.starts) starts = std::move(p.starts);
}

vek_scan vek_scan::permuted(std::span<const std::size_t> perm) const {
    permuted_signals p = permute(*this, perm);
    vek_scan out;
    out.data = std::move(p.data);
    out.header = header;
    out.labels.label_names = labels.label_names;
    if (p.labels) out.labels.labels = std::move(*p.labels);
    else out.labels.labels = labels.labels;
    out.starts = p.starts ? std::move(p.starts) : starts;
    out.path = path;
    return out;
}

void vek_scan::rotate(int degrees) {
    ensure_loaded();
    const int turns = quarter_turns(degrees);
    if (turns == 0) return;
    check_grid();
    permute_signals(rotation(grid_lines(header), grid_columns(header), turns));
    if (turns != 2) std::swap(header.nlines, header.scanspline);
}

vek_scan vek_scan::rotated(int degrees) const {
    ensure_loaded();
    const int turns = quarter_turns(degrees);
    if (turns == 0) return vek_scan(*this);
    check_grid();
    vek_scan out = permuted(rotation(grid_lines(header), grid_columns(header), turns));
    if (turns != 2) std::swap(out.header.nlines, out.header.scanspline);
    return out;
}

void vek_scan::mirror(mirror_axis axis) {
    check_grid();
    permute_signals(mirroring(grid_lines(header), grid_columns(header), axis));
}

vek_scan vek_scan::mirrored(mirror_axis axis) const {
    check_grid();
    return permuted(mirroring(grid_lines(header), grid_columns(header), axis));
}

vek_scan vek_scan::rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                                    std::int64_t col_end) const {
    ensure_loaded();
    return crop(line_start, line_end, col_start, col_end);
}

vek_scan vek_scan::crop(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                        std::int64_t col_end) const {
    const std::int64_t L = header.nlines, C = header.scanspline;
    if (line_start < 0 || line_start >= line_end || line_end > L)
        throw std::invalid_argument("Line range out of bounds for nlines=" + std::to_string(L));
    if (col_start < 0 || col_start >= col_end || col_end > C)
        throw std::invalid_argument("Column range out of bounds for cols=" + std::to_string(C));
    check_layout();
    // The cut selects per signal, so lists that do not have one entry per signal
    // cannot be cut along with the matrix.
    const std::size_t n = n_signals();
    check_per_signal(labels.size(), n, "The label set");
    if (starts) check_per_signal(starts->size(), n, "The start index list");

    const auto L2 = static_cast<std::size_t>(line_end - line_start);
    const auto C2 = static_cast<std::size_t>(col_end - col_start);
    std::vector<std::size_t> idx;
    idx.reserve(L2 * C2);
    for (auto l = static_cast<std::size_t>(line_start); l < static_cast<std::size_t>(line_end); ++l)
        for (auto c = static_cast<std::size_t>(col_start); c < static_cast<std::size_t>(col_end); ++c)
            idx.push_back(l * static_cast<std::size_t>(C) + c);
    // The rows of idx, in its order; a deferred scan reads only them from its
    // file (a B-scan of one line of a large file needs that line).
    array2d<std::int8_t> cut = region(line_start, line_end, col_start, col_end);

    vek_header h = header;
    h.scanspline = static_cast<std::int64_t>(C2);
    h.nlines = static_cast<std::int64_t>(L2);
    start_list s;
    if (starts) {
        s.emplace(idx.size());
        for (std::size_t k = 0; k < idx.size(); ++k) (*s)[k] = (*starts)[idx[k]];
    }
    return vek_scan(std::move(cut), std::move(h), std::move(s), labels.take(idx));
}

void vek_scan::rectangle_select_ip(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                                   std::int64_t col_end) {
    *this = rectangle_select(line_start, line_end, col_start, col_end);
}

void vek_scan::crop_ip(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start, std::int64_t col_end) {
    *this = crop(line_start, line_end, col_start, col_end);
}

}  // namespace vekbase
