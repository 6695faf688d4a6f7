#pragma once
/// Registration functions of the extension module, called in this order by the
/// module's execution step: later classes name earlier ones in their signatures.

#include <nanobind/nanobind.h>

namespace vekbase::bindings {

void bind_header(nanobind::module_& m);
void bind_labels(nanobind::module_& m);
void bind_scan(nanobind::module_& m);
void bind_dataset(nanobind::module_& m);
void bind_preprocessing(nanobind::module_& m);
void bind_utils(nanobind::module_& m);
/// The `io` submodule; the last of the specified registrations.
void bind_io(nanobind::module_& m);
/// The thread count of the parallel loops (`_threads`, `_set_threads`,
/// `_set_default_threads`); after
/// everything specified.
void bind_parallel(nanobind::module_& m);
/// Gate maps, added to VEKScan after every specified registration.
void bind_gates(nanobind::module_& m);
/// Parts of scans and files: VEKScan's partial reads, their path forms in `io`
/// and `io.RowReader`; after every specified registration.
void bind_parts(nanobind::module_& m);
/// `io.write_h5vek_labels`, after every specified registration.
void bind_relabel(nanobind::module_& m);
/// `preprocessing._lp_filtfilt` and `_bp_filtfilt`, after every specified registration.
void bind_filtfilt(nanobind::module_& m);
/// Reads that report the version of the file read, writing through a
/// temporary, and stale temporaries (`io._read_h5vek_versioned` and the rest);
/// after bind_filtfilt.
void bind_files(nanobind::module_& m);
/// The streamed forms of VEKScan's time-axis operations and spectra, after
/// bind_files, the last registration.
void bind_streamed(nanobind::module_& m);

}  // namespace vekbase::bindings
