#pragma once
/// The scan file's reading sequence with the file left open, and its writing
/// sequence around a caller's way of storing the samples, for the other writers
/// of scan files in src/storage.  Internal to src/storage.

#include <H5Cpp.h>

#include <cstddef>
#include <functional>
#include <string>

#include "storage/scan_file.hpp"

namespace vekbase {

/// A scan file read and checked as every reader does (header, `data` rank 2 and
/// integer, labels and start indices one per row), with the file and its `data`
/// dataset still open and nothing of the samples read.
struct open_scan_file : scan_file_metadata {
    H5::H5File file;
    H5::DataSet data;
    std::size_t rows = 0, cols = 0;
};

/// Opens `path` for `operation`, whose name prefixes every error as the readers' do.
open_scan_file open_h5vek(const std::string& path, const char* operation);

/// Writes the objects of a scan file into the new `file` in the layout's order:
/// `header`, then `data` by `write_data`, then `labels`, `label_names` and, when
/// present, `starts`.
void write_scan_objects(H5::Group& file, const vek_header& header, const std::function<void(H5::Group&)>& write_data,
                        const vek_labels& labels, const start_list& starts);

}  // namespace vekbase
