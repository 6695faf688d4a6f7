// Rotation, mirroring and rectangular cuts of the grid.  Samples never change:
// whole rows move, and labels and start indices move with them.

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan/scan.hpp"

namespace vekbase {

void vek_scan::permute_signals(std::span<const std::size_t> perm) {
    const std::size_t n = data.rows(), len = data.cols();
    // Everything new is built before anything is installed.
    array2d<std::int8_t> moved(n, len, init::none);
    for (std::size_t k = 0; k < n; ++k)
        if (len) std::memcpy(moved.mutable_row(k), data.row(perm[k]), len);

    // Lists with one entry per signal follow their signals; a list of another
    // length describes no signal in particular and is left as it is.
    buffer<std::int8_t> new_labels;
    const bool move_labels = labels.size() == n;
    if (move_labels) {
        new_labels = buffer<std::int8_t>(n, init::none);
        for (std::size_t k = 0; k < n; ++k) new_labels[k] = labels.labels[perm[k]];
    }
    start_list new_starts;
    const bool move_starts = starts && starts->size() == n;
    if (move_starts) {
        new_starts.emplace(n);
        for (std::size_t k = 0; k < n; ++k) (*new_starts)[k] = (*starts)[perm[k]];
    }

    data = std::move(moved);
    if (move_labels) labels.labels = std::move(new_labels);
    if (move_starts) starts = std::move(new_starts);
}

void vek_scan::rotate(int degrees) {
    ensure_loaded();
    int r = degrees % 360;
    if (r < 0) r += 360;
    if (r == 0) return;
    if (r != 90 && r != 180 && r != 270) throw std::invalid_argument("degrees must be 90, 180, or 270.");
    check_grid();

    const auto L = static_cast<std::size_t>(header.nlines);
    const auto C = static_cast<std::size_t>(header.scanspline);
    const std::size_t N = L * C;
    std::vector<std::size_t> perm(N);
    if (r == 180) {
        for (std::size_t k = 0; k < N; ++k) perm[k] = N - 1 - k;
    } else {
        // New grid: C lines of L columns, new (a, b) at row a * L + b.
        for (std::size_t a = 0; a < C; ++a)
            for (std::size_t b = 0; b < L; ++b)
                perm[a * L + b] = r == 90 ? (L - 1 - b) * C + a : b * C + (C - 1 - a);
    }
    permute_signals(perm);
    if (r != 180) std::swap(header.nlines, header.scanspline);
}

void vek_scan::mirror(mirror_axis axis) {
    check_grid();
    const auto L = static_cast<std::size_t>(header.nlines);
    const auto C = static_cast<std::size_t>(header.scanspline);
    std::vector<std::size_t> perm(L * C);
    for (std::size_t l = 0; l < L; ++l)
        for (std::size_t c = 0; c < C; ++c)
            perm[l * C + c] = axis == mirror_axis::x ? l * C + (C - 1 - c) : (L - 1 - l) * C + c;
    permute_signals(perm);
}

vek_scan vek_scan::rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                                    std::int64_t col_end) const {
    ensure_loaded();
    const std::int64_t L = header.nlines, C = header.scanspline;
    if (line_start < 0 || line_start >= line_end || line_end > L)
        throw std::invalid_argument("Line range out of bounds for nlines=" + std::to_string(L));
    if (col_start < 0 || col_start >= col_end || col_end > C)
        throw std::invalid_argument("Column range out of bounds for cols=" + std::to_string(C));
    check_grid();
    // The cut selects per signal, so lists that do not have one entry per signal
    // cannot be cut along with the matrix.
    const std::size_t n = data.rows();
    check_per_signal(labels.size(), n, "The label set");
    if (starts) check_per_signal(starts->size(), n, "The start index list");

    const auto L2 = static_cast<std::size_t>(line_end - line_start);
    const auto C2 = static_cast<std::size_t>(col_end - col_start);
    const std::size_t len = data.cols();
    array2d<std::int8_t> cut(L2 * C2, len, init::none);
    std::vector<std::size_t> idx;
    idx.reserve(L2 * C2);
    for (auto l = static_cast<std::size_t>(line_start); l < static_cast<std::size_t>(line_end); ++l)
        for (auto c = static_cast<std::size_t>(col_start); c < static_cast<std::size_t>(col_end); ++c) {
            const std::size_t old_row = l * static_cast<std::size_t>(C) + c;
            if (len) std::memcpy(cut.mutable_row(idx.size()), data.row(old_row), len);
            idx.push_back(old_row);
        }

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

}  // namespace vekbase
