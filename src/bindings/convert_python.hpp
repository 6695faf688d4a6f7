#pragma once
/// The streaming conversion as both of its Python entry points call it
/// (io.convert_h5vek_to_h5vekd and VEKDataset.convert_from_paths).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "storage/convert.hpp"

namespace vekbase::bindings {

/// Runs the conversion, telling `progress` (a Python callable, or None) at each
/// of its steps, after handling any signal that arrived (Ctrl-C raises
/// KeyboardInterrupt there, within a block of the conversion).  Both run on this
/// thread with the interpreter lock held; a Python exception travels through the
/// native code as nb::python_error, which removes the unfinished output on its
/// way, and reaches the caller unchanged.
/// `with_provenance` adds the provenance group (each file's sampling rate, time
/// origin and path).
inline void convert_paths(const std::vector<std::string>& input_paths, const std::string& output_path,
                          float pad_value, std::optional<bool> unsupervised,
                          const std::optional<nanobind::callable>& progress, bool with_provenance = false,
                          const std::vector<file_identity>* expected = nullptr) {
    const convert_progress tell = [&progress](int pass, std::size_t done, std::size_t total) {
        if (PyErr_CheckSignals() != 0) throw nanobind::python_error();
        if (progress) (*progress)(pass, done, total);
    };
    convert_h5vek_to_h5vekd(input_paths, output_path, unsupervised, pad_value, tell, with_provenance, expected);
}

/// The parameter section both entry points share.
inline constexpr const char* convert_parameters_doc = R"(Parameters
----------
input_paths : sequence of str
    The .h5vek files, in the order their signals take in ``X``.
output_path : str
    Destination .h5vekd path (must end with ``.h5vekd``).
pad_value : float
    Value used to pad shorter scans to the longest scan length (not stored).
unsupervised : bool or None
    When True labels are discarded; when False labels are required.  None
    (default) auto-detects: supervised only when all files are labeled.
progress : callable, optional
    Called as ``progress(pass, done, total)`` on the calling thread, with
    ``done`` 0 when each pass starts.  Pass 1 reads the headers and labels and
    counts files, told after each; pass 2 writes the signals and counts them,
    told after every block of a few thousand.  An exception it raises (or a
    Ctrl-C, handled at the same points) stops the conversion, leaves no output
    file and is raised unchanged.)";

}  // namespace vekbase::bindings
