#pragma once
/// The .h5vek scan file: one acquisition's int8 matrix, header, labels and
/// optional start indices.  This header is HDF5-free so callers (the bindings)
/// never see the file library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/array.hpp"
#include "header/header.hpp"
#include "labels/labels.hpp"
#include "scan/data_source.hpp"
#include "scan/scan.hpp"
#include "storage/file_identity.hpp"

namespace vekbase {

/// What every reader takes from a scan file besides the signal matrix.
struct scan_file_metadata {
    vek_header header;
    vek_labels labels;
    start_list starts;
    file_identity identity;  ///< of the version all of it was read from
};

struct scan_file_contents : scan_file_metadata {
    array2d<std::int8_t> data;
};

struct lazy_scan_file : scan_file_metadata {
    std::unique_ptr<data_source> source;  ///< a lazy_data_source holding the open file
};

/// The extension of `path` by std::filesystem rules, A-Z lower-cased.
std::string lowercase_extension(const std::string& path);

/// Rows per chunk of a `data` dataset of rows x cols int8: at most 1 MiB per
/// chunk, one whole signal at least.
std::size_t rows_per_chunk(std::size_t rows, std::size_t cols);

/// Eager read of the whole file.
scan_file_contents read_h5vek(const std::string& path);
/// What read_h5vek reads and checks, except that the signal matrix stays on disk:
/// only its extents are taken.  Errors carry read_h5vek's prefix.
struct scan_file_outline : scan_file_metadata {
    std::size_t rows = 0, cols = 0;
};
scan_file_outline read_h5vek_outline(const std::string& path);
/// Everything but the signal matrix; the file stays open in the returned source.
lazy_scan_file read_h5vek_lazy(const std::string& path);
/// Fills `scan` from the file, eagerly or deferred, and records `path`; with
/// `identity`, the identity of the version read goes there.
void load_scan_from_file(const std::string& path, bool lazy, vek_scan& scan, file_identity* identity = nullptr);
/// Writes a loaded `scan` (it is loaded first) to `path`, which must end with
/// .h5vek in any case ("Output path must end with .h5vek" otherwise).
void save_scan_to_file(const std::string& path, const vek_scan& scan);
/// Writes a scan file; an existing file is replaced only by a complete new one.
void write_h5vek(const std::string& path, const array2d<std::int8_t>& data, const vek_header& header,
                 const vek_labels& labels, const start_list& starts);

}  // namespace vekbase
