#pragma once
/// Many .h5vek scan files into one .h5vekd dataset file without holding their
/// signals: sizes, provenance and labels first, then X streamed into its
/// final-size dataset in blocks of whole chunks.  HDF5-free header.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/file_identity.hpp"

namespace vekbase {

/// Told (pass, done, total) on the calling thread.  Pass 1 sizes: files, told
/// as it starts and after each file.  Pass 2 writes: signals (rows of X), told
/// as it starts and after every block of whole chunks of X (a few MiB), so a
/// caller can stop a long conversion promptly.  An exception it throws stops the
/// conversion and leaves no output.
using convert_progress = std::function<void(int pass, std::size_t done, std::size_t total)>;

/// Pools the signals of `input_paths`, padded with `pad_value` to the longest,
/// into `output_path`; absent `unsupervised` means supervised only when every
/// file is labeled.  An existing output is replaced only by a complete new one.
/// `with_provenance` adds the provenance group of each file's sampling rate,
/// time origin and path (see cube_provenance).  Each input is read in both
/// passes from the version pass 1 opened, or from the one `expected` gives
/// (what a caller checked before): a file replaced or rewritten in between is
/// refused, named, and nothing is written.
void convert_h5vek_to_h5vekd(const std::vector<std::string>& input_paths, const std::string& output_path,
                             std::optional<bool> unsupervised, float pad_value, const convert_progress& progress = {},
                             bool with_provenance = false, const std::vector<file_identity>* expected = nullptr);

}  // namespace vekbase
