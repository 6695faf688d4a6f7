#pragma once
/// Helpers for label sets built from Python arguments.

#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "labels/labels.hpp"

namespace vekbase::bindings {

/// The label-set constructor prints its warning to the process's standard output
/// through C stdio; text still buffered in Python's sys.stdout must come out
/// before it.  Call before constructing a label set from `names`.
void flush_python_stdout_before_warning(const std::vector<std::string>& names);

/// A relabel mapping from a dict: keys and values that are ints (bool included)
/// become values, strs become names; anything else, or an int beyond int64, is
/// a failed conversion (std::bad_cast).
vek_labels::relabel_mapping relabel_mapping_from_python(nanobind::dict mapping);

}  // namespace vekbase::bindings
