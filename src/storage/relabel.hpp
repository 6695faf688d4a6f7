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
///
/// With `expected` (the labels a caller read from `source` and changed), the
/// labels `source` holds when it is opened to be copied must be those: else
/// nothing is written and file_changed names it (another writer saved other
/// labels meanwhile, whose work would be lost unseen).  Writers with an
/// expectation hold a lock on `source`'s folder from that comparison to the
/// rename, so two of them never both pass it on one version.
bool write_h5vek_labels(const std::string& source, const std::string& target, const vek_labels& labels,
                        const vek_labels* expected = nullptr);

}  // namespace vekbase
