#pragma once
/// A scan file written anew with other labels, its samples copied as they are
/// stored.  HDF5-free, like the other public headers of src/storage.

#include <string>

#include "labels/labels.hpp"

namespace vekbase {

/// Writes `target` (.h5vek; an existing file, `source` itself included, is
/// replaced only by a complete new one) as the scan file `source` with `labels`:
/// header, samples and start indices as write_h5vek would write what `source`
/// holds, the labels and their names from `labels`.  `source` is opened and
/// checked as every reader checks a scan file; `labels` must hold one value per
/// signal and pass verify_integrity.  The samples are copied chunk by chunk as
/// stored, without inflating or deflating them, when `data` is a chunked int8
/// dataset of whole-row chunks deflated alone (the layout write_h5vek makes);
/// any other layout is read and written as write_h5vek writes it.  Returns
/// whether the samples were copied as stored.
bool write_h5vek_labels(const std::string& source, const std::string& target, const vek_labels& labels);

}  // namespace vekbase
