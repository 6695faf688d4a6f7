#pragma once
/// Signals of many scans ("cubes") pooled into one padded float32 matrix for
/// learning, with per-cube provenance, merged labels, user feature matrices and
/// train/test row indices.  A dataset copies what it needs and keeps no scan.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/array.hpp"
#include "labels/labels.hpp"
#include "scan/scan.hpp"

namespace vekbase {

/// Parameters of every preprocessing strategy at once; each strategy reads its own.
struct preprocess_params {
    double cutoff = 0.0;
    double cutoff_low = 0.0;
    double cutoff_high = 0.0;
    double fs = 0.0;
    std::string mode = "minmax";
    std::size_t window_length = 5;
    std::size_t polyorder = 2;
    std::size_t kernel_size = 3;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t window = 5;
};

/// Cube id and position (mm) of one row of X.
struct spatial_record {
    std::int32_t idx;
    float x;
    float y;
};

/// Writes the int8 rows of `d` as float32 rows of `width` values (row after row
/// from `dst`): samples converted exactly (-128 stays -128.0f), then `pad`.
void widen_rows(const array2d<std::int8_t>& d, float* dst, std::size_t width, float pad);
/// The same for one row of `len` samples (len <= width), on the calling thread.
void widen_row(const std::int8_t* src, std::size_t len, float* dst, std::size_t width, float pad);

/// Whether pooled cubes form an unsupervised dataset: as asked, or, when not
/// asked, unless some cube is unlabeled.  A supervised pool refuses an unlabeled
/// cube and a label set whose length differs from its cube's rows.
bool resolve_supervision(std::optional<bool> unsupervised, const std::vector<bool>& labeled,
                         const std::vector<std::size_t>& label_counts, const std::vector<std::size_t>& rows);

class vek_dataset {
public:
    array2d<float> X;
    std::optional<vek_labels> labels;
    std::vector<std::pair<std::int32_t, std::int32_t>> cube_shapes;  ///< (nlines, cols) per cube
    std::vector<double> cube_resolutions;                             ///< um per pixel per cube
    std::vector<std::int32_t> scanlens;                               ///< scan length per cube
    float pad_value = 0.0f;
    bool unsupervised = false;
    std::optional<array2d<float>> Z;
    std::optional<array2d<float>> V;
    std::vector<std::int64_t> train_indices;
    std::vector<std::int64_t> test_indices;
    bool shuffled = false;

    vek_dataset() = default;
    /// Pools the scans in order (deferred scans are loaded first); absent
    /// `unsupervised` means supervised only when every scan is labeled.
    vek_dataset(std::span<const vek_scan* const> scans, float pad_value_, std::optional<bool> unsupervised_);

    std::size_t num_samples() const noexcept { return X.rows(); }
    std::size_t maxlen() const noexcept { return X.cols(); }

    /// The label set; throws "This dataset is unsupervised. Labels are not available." without one.
    const vek_labels& require_labels() const;
    vek_labels& require_labels();

    /// Rows [first, second) of X that belong to cube k; std::out_of_range outside the cubes.
    std::pair<std::size_t, std::size_t> cube_row_range(std::int64_t k) const;
    std::vector<spatial_record> spatial_records() const;

    /// Cube k of X as (nlines, cols, maxlen).
    array3d<float> cube_X(std::int64_t k) const;
    /// Cube k of Z or V as (nlines, cols, columns); refuses a matrix with too few rows.
    array3d<float> cube_Z(std::int64_t k) const;
    array3d<float> cube_V(std::int64_t k) const;
    /// Cube k of the labels as (nlines, cols).
    array2d<std::int8_t> cube_labels(std::int64_t k) const;

    /// Runs one preprocessing strategy over X and installs the result.
    void preprocess(const std::string& strategy, const preprocess_params& params);
};

}  // namespace vekbase
