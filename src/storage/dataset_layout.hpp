#pragma once
/// The HDF5 side of the .h5vekd layout, shared by the dataset file and the
/// conversion, which writes the same layout while streaming X.  Internal to
/// src/storage.

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/array.hpp"

namespace vekbase {

/// A rank-2 dataset of numbers as float32 (HDF5 converts other number types).
/// Throws std::runtime_error "expected a 2-D dataset" for another rank;
/// `name` and `context` label the other errors.
array2d<float> read_float_matrix(const H5::DataSet& ds, const std::string& name, const std::string& context);

/// A native float dataset `name` holding `m`, in chunks of whole rows by the
/// float rule (float_rows_per_chunk), deflated.
void write_float_matrix(H5::Group& loc, const std::string& name, const array2d<float>& m);

/// A new rank-2 native float dataset of rows x cols with the float rule's
/// chunks, to be filled by write_matrix_rows.
H5::DataSet create_float_matrix(H5::Group& loc, const std::string& name, std::size_t rows, std::size_t cols);

/// What follows X in a dataset file.
struct dataset_metadata {
    const std::int8_t* labels = nullptr;  ///< one value per row of X
    std::size_t n_labels = 0;
    const std::vector<std::string>* label_names = nullptr;
    const std::vector<std::pair<std::int32_t, std::int32_t>>* cube_shapes = nullptr;
    const std::vector<double>* cube_resolutions = nullptr;
    const std::vector<std::int32_t>* scanlens = nullptr;
    bool unsupervised = false;
};

/// Writes `labels`, `label_names`, `cube_shapes`, `cube_resolutions`, `scanlens`
/// and `unsupervised`, in this order.
void write_dataset_metadata(H5::Group& loc, const dataset_metadata& m);

struct cube_provenance;
/// Writes the group `provenance`: `samplerate` (float64), `tzero` (int64) and
/// `source` (strings), one entry per cube; std::invalid_argument unless each
/// holds `cubes` entries.
void write_provenance(H5::Group& loc, const cube_provenance& p, std::size_t cubes);

}  // namespace vekbase
