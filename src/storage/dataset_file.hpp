#pragma once
/// The .h5vekd dataset file: a dataset's float32 matrix X, its labels, its
/// per-cube provenance, its unsupervised flag and the optional matrices Z and V.
/// This header is HDF5-free so callers (the bindings) never see the file library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/array.hpp"
#include "dataset/dataset.hpp"
#include "labels/labels.hpp"
#include "storage/file_identity.hpp"

namespace vekbase {

/// Rows per chunk of a float32 matrix of rows x cols: at most 1 MiB per chunk,
/// one whole row at least.
std::size_t float_rows_per_chunk(std::size_t rows, std::size_t cols);

/// Throws std::invalid_argument `message` unless the extension of `path` is
/// exactly `.h5vekd` (no lower-casing).
void check_dataset_extension(const std::string& path, const char* message);

/// Writes a dataset file from a dataset's fields; nothing of them is changed.  An
/// existing file is replaced only by a complete new one.
void write_h5vekd(const std::string& path, const array2d<float>& X, const std::optional<vek_labels>& labels,
                  const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                  const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                  bool unsupervised, const std::optional<array2d<float>>& Z, const std::optional<array2d<float>>& V);

/// write_h5vekd with the fields of `d`.
void write_h5vekd(const std::string& path, const vek_dataset& d);

/// A new dataset read from a dataset file.  What the file does not store is
/// reset: pad_value 0, every row in train_indices, no test rows, not shuffled.
vek_dataset read_h5vekd(const std::string& path);

/// What a dataset file holds without its matrices: a dataset whose X, Z and V
/// are left empty, and their extents (Z and V absent when the file has none).
struct dataset_file_outline {
    vek_dataset dataset;
    std::pair<std::size_t, std::size_t> x{0, 0};
    std::optional<std::pair<std::size_t, std::size_t>> z, v;
    file_identity identity;  ///< of the version all of it was read from
};

/// Where each pooled scan ("cube") of a dataset came from, beyond what the plain
/// layout keeps (grid, resolution, scan length): its sampling rate in MHz, its
/// time origin in ns and the file it was read from (empty for a scan built in
/// memory), one entry per cube.  Files keep them in a group `provenance`, which
/// read_h5vekd ignores.
struct cube_provenance {
    std::vector<double> samplerate;
    std::vector<std::int64_t> tzero;
    std::vector<std::string> source;
};

/// Reads and checks a dataset file like read_h5vekd but reads no matrix.  With
/// `split`, the stored split as read_h5vekd_split reads it too (its indices in
/// the outline's dataset, its settings in `*split`, absent without one); with
/// `provenance`, the provenance group (absent without one).
dataset_file_outline read_h5vekd_outline(const std::string& path, std::optional<std::string>* split = nullptr,
                                         std::optional<cube_provenance>* provenance = nullptr);

/// write_h5vekd, plus the dataset's train and test indices and `settings` (a
/// text saying how the split was drawn) in a group `split`, which read_h5vekd
/// ignores.
void write_h5vekd_split(const std::string& path, const vek_dataset& d, const std::string& settings);

/// write_h5vekd, plus the split group of write_h5vekd_split when `settings` is
/// given and the provenance group when `provenance` is (one entry per cube of
/// `d`, else std::invalid_argument).
void write_h5vekd_with(const std::string& path, const vek_dataset& d, const std::optional<std::string>& settings,
                       const std::optional<cube_provenance>& provenance);

/// A dataset and the settings text of its stored split (absent without one).
struct dataset_with_split {
    vek_dataset dataset;
    std::optional<std::string> settings;
};

/// read_h5vekd, then the split group when the file has one: its indices replace
/// the reset train and test indices, after every index has been checked to be a
/// row of X.
dataset_with_split read_h5vekd_split(const std::string& path);

}  // namespace vekbase
