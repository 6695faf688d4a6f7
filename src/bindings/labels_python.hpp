#pragma once
/// Helpers for label sets built from Python arguments.

#include <string>
#include <vector>

namespace vekbase::bindings {

/// The label-set constructor prints its warning to the process's standard output
/// through C stdio; text still buffered in Python's sys.stdout must come out
/// before it.  Call before constructing a label set from `names`.
void flush_python_stdout_before_warning(const std::vector<std::string>& names);

}  // namespace vekbase::bindings
