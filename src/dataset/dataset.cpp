/*
 * Pools the int8 signals of several scans into one float32 matrix and cuts single cubes back out
 * of it. The constructor first passes over the scans for shapes, row total and greatest width,
 * then settles supervision and labels, and only then allocates and fills X scan by scan. From
 * there on a cube is just a range of rows: cube_row_range adds up the sizes in cube_shapes, and
 * the cube getters copy that range out of X, Z, V or the labels. The rows of those matrices must
 * therefore stay in the order of cube_shapes, or a cube gets rows of another.
 */
#include "dataset/dataset.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/parallel.hpp"
#include "common/simd.hpp"

namespace vekbase {
namespace {

[[noreturn]] void throw_unsupervised() {
    throw std::runtime_error("This dataset is unsupervised. Labels are not available.");
}

std::string cube_text(std::size_t k) { return "Cube " + std::to_string(k); }

std::size_t cube_signals(const std::pair<std::int32_t, std::int32_t>& shape) {
    // Shapes read from a file may be negative; such a cube owns no rows.
    if (shape.first <= 0 || shape.second <= 0) return 0;
    // Widened before the product: 50000 x 50000 signals are 2.5e9, more than an int32 holds.
    return static_cast<std::size_t>(shape.first) * static_cast<std::size_t>(shape.second);
}

/// Rows [first, last) of a per-row matrix, refused when the matrix is shorter.
array3d<float> cube_of(const array2d<float>& m, std::pair<std::size_t, std::size_t> rows,
                       const std::pair<std::int32_t, std::int32_t>& shape, const char* name) {
    if (m.rows() < rows.second)
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(m.rows()) + " rows; the cube needs rows " +
                                    std::to_string(rows.first) + " to " + std::to_string(rows.second) + ".");
    // Each side is clamped on its own, so a shape of (-1, 5) gives an empty 0 x 5 cube, in line
    // with the zero rows cube_signals counts for it.
    const std::size_t nl = shape.first > 0 ? static_cast<std::size_t>(shape.first) : 0;
    const std::size_t nc = shape.second > 0 ? static_cast<std::size_t>(shape.second) : 0;
    array3d<float> out(nl, nc, m.cols(), init::none);
    // One copy fills the cube because rows are stored line after line: line l, column c is row
    // rows.first + l * nc + c. An empty cube skips it, as its first row may lie just past the end
    // of the matrix.
    if (out.size()) std::memcpy(out.data(), m.row(rows.first), out.size() * sizeof(float));
    return out;
}

}  // namespace

// One-core cost of widening a sample into the pooled matrix (ns), which sizes the loop's team.
constexpr double widen_ns_per_value = 0.4;

// Padding follows the samples, so each row is written once.
VEKBASE_VECTOR_CLONES
void widen_row(const std::int8_t* src, std::size_t len, float* dst, std::size_t width, float pad) {
    for (std::size_t j = 0; j < len; ++j) dst[j] = static_cast<float>(src[j]);
    for (std::size_t j = len; j < width; ++j) dst[j] = pad;
}

// Each row writes only its own `width` floats at dst + r * width, so threads never share a cell.
// The caller provides d.rows() * width floats and a width of at least d.cols().
void widen_rows(const array2d<std::int8_t>& d, float* dst, std::size_t width, float pad) {
    const std::size_t len = d.cols();
    parallel_rows(d.rows(), parallel_row_threshold, row_time(width, widen_ns_per_value),
                  [&](std::size_t r) { widen_row(d.row(r), len, dst + r * width, width, pad); });
}

// The vectors run in parallel, one entry per cube. With labeled = {true, false}, an absent request
// gives true, an explicit false throws for Cube 1, and an explicit true returns before any label
// count is looked at.
bool resolve_supervision(std::optional<bool> unsupervised, const std::vector<bool>& labeled,
                         const std::vector<std::size_t>& label_counts, const std::vector<std::size_t>& rows) {
    const bool result = unsupervised ? *unsupervised : std::find(labeled.begin(), labeled.end(), false) != labeled.end();
    if (result) return true;
    for (std::size_t k = 0; k < labeled.size(); ++k)
        if (!labeled[k])
            throw std::invalid_argument(cube_text(k) +
                                        " is unlabeled but dataset is supervised. Either set unsupervised=true or "
                                        "ensure all cubes have labels.");
    // One label per row of X: a label set of another length cannot be pooled.
    for (std::size_t k = 0; k < labeled.size(); ++k)
        if (label_counts[k] != rows[k])
            throw std::invalid_argument(cube_text(k) + ": the label set has " + std::to_string(label_counts[k]) +
                                        " entries for " + std::to_string(rows[k]) + " signals.");
    return false;
}

vek_dataset::vek_dataset(std::span<const vek_scan* const> scans, float pad_value_,
                         std::optional<bool> unsupervised_) {
    if (scans.empty()) throw std::invalid_argument("VEKDataset must be initialized with at least one VEKHandler.");

    std::size_t total = 0, width = 0;
    std::vector<bool> labeled;
    std::vector<std::size_t> label_counts, rows;
    for (const vek_scan* s : scans) {
        s->check_grid();  // loads a deferred scan; the rows are read by the header's grid
        const vek_header& h = s->header;
        total += s->data.rows();
        width = std::max(width, s->data.cols());
        cube_shapes.emplace_back(static_cast<std::int32_t>(h.nlines), static_cast<std::int32_t>(h.scanspline));
        cube_resolutions.push_back(h.resolution);
        scanlens.push_back(static_cast<std::int32_t>(h.scanlen));
        labeled.push_back(s->labels.is_labeled());
        label_counts.push_back(s->labels.size());
        rows.push_back(s->data.rows());
    }
    array2d<float>::element_count(total, width);

    unsupervised = resolve_supervision(unsupervised_, labeled, label_counts, rows);
    // A single scan's labels are taken over as they are; only two or more sets go through
    // merge_labels, in scan order, so that they line up with the rows of X. An unsupervised pool
    // leaves `labels` empty even if some scans have labels.
    if (!unsupervised) {
        if (scans.size() == 1) {
            labels = scans[0]->labels;
        } else {
            std::vector<vek_labels> sets;
            sets.reserve(scans.size());
            for (const vek_scan* s : scans) sets.push_back(s->labels);
            labels = merge_labels(sets);
        }
    }

    pad_value = pad_value_;
    X = array2d<float>(total, width, init::none);
    std::size_t offset = 0;
    // `offset` counts rows, not values. Scans of 100 x 50 and 60 x 80 give a 160 x 80 matrix: the
    // first fills rows 0 to 99 with 30 pad values at the end of each, the second starts at value
    // 100 * 80 = 8000. Together the scans write every cell, which the uninitialised allocation
    // above relies on.
    for (const vek_scan* s : scans) {
        widen_rows(s->data, X.mutable_data() + offset * width, width, pad_value);
        offset += s->data.rows();
    }

    // Every row starts out in the training set, in order; the test set stays empty until a split
    // is made.
    train_indices.resize(total);
    for (std::size_t i = 0; i < total; ++i) train_indices[i] = static_cast<std::int64_t>(i);
}

const vek_labels& vek_dataset::require_labels() const {
    if (!labels) throw_unsupervised();
    return *labels;
}

vek_labels& vek_dataset::require_labels() {
    if (!labels) throw_unsupervised();
    return *labels;
}

// Works from cube_shapes alone and does not look at X, so callers compare the range with the
// matrix they read. Shapes (10, 20) and (5, 4) put cube 1 at [200, 220).
std::pair<std::size_t, std::size_t> vek_dataset::cube_row_range(std::int64_t k) const {
    if (k < 0 || static_cast<std::uint64_t>(k) >= cube_shapes.size()) throw std::out_of_range("cube index out of range");
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(k); ++i) start += cube_signals(cube_shapes[i]);
    return {start, start + cube_signals(cube_shapes[static_cast<std::size_t>(k)])};
}

std::vector<spatial_record> vek_dataset::spatial_records() const {
    std::vector<spatial_record> out;
    out.reserve(num_samples());
    for (std::size_t k = 0; k < cube_shapes.size(); ++k) {
        const std::size_t n = cube_signals(cube_shapes[k]);
        // With zero columns n is zero too, so the loop below never divides by `cols`.
        const auto cols = static_cast<std::size_t>(std::max(cube_shapes[k].second, 0));
        // Micrometres to millimetres; a cube without a resolution entry gets all its positions at
        // 0. At 500 um and 4 columns, signal 6 lies at x = (6 % 4) * 0.5 = 1.0 and y = (6 / 4) *
        // 0.5 = 0.5.
        const double mm = cube_resolutions.size() > k ? cube_resolutions[k] * 0.001 : 0.0;
        for (std::size_t j = 0; j < n; ++j)
            out.push_back({static_cast<std::int32_t>(k), static_cast<float>(static_cast<double>(j % cols) * mm),
                           static_cast<float>(static_cast<double>(j / cols) * mm)});
    }
    return out;
}

array3d<float> vek_dataset::cube_X(std::int64_t k) const {
    // Must come before cube_shapes is indexed: this call is what rejects a k outside the cubes.
    const auto rows = cube_row_range(k);
    return cube_of(X, rows, cube_shapes[static_cast<std::size_t>(k)], "X");
}

array3d<float> vek_dataset::cube_Z(std::int64_t k) const {
    if (!Z) throw std::runtime_error("Z has not been built yet.");
    const auto rows = cube_row_range(k);
    return cube_of(*Z, rows, cube_shapes[static_cast<std::size_t>(k)], "Z");
}

array3d<float> vek_dataset::cube_V(std::int64_t k) const {
    if (!V) throw std::runtime_error("V has not been set.");
    const auto rows = cube_row_range(k);
    return cube_of(*V, rows, cube_shapes[static_cast<std::size_t>(k)], "V");
}

array2d<std::int8_t> vek_dataset::cube_labels(std::int64_t k) const {
    const vek_labels& l = require_labels();
    const auto rows = cube_row_range(k);
    if (l.size() < rows.second)
        throw std::invalid_argument("The labels have " + std::to_string(l.size()) + " values; the cube needs rows " +
                                    std::to_string(rows.first) + " to " + std::to_string(rows.second) + ".");
    const auto& shape = cube_shapes[static_cast<std::size_t>(k)];
    array2d<std::int8_t> out(static_cast<std::size_t>(std::max(shape.first, 0)),
                             static_cast<std::size_t>(std::max(shape.second, 0)), init::none);
    // Labels are one byte each, so the number of values is also the number of bytes to copy.
    if (out.size()) std::memcpy(out.mutable_data(), l.labels.data() + rows.first, out.size());
    return out;
}

}  // namespace vekbase
