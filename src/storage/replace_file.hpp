#pragma once
/// Writing a file over an existing one: through a temporary in the same folder,
/// renamed into place only once it is complete.  Internal to src/storage.

#include <H5Cpp.h>

#include <functional>
#include <string>

namespace vekbase {

/// Writes `target` through a hidden temporary in its directory, named after it
/// (".<name>.<random>.tmp"): the temporary is created as an HDF5 file that `write`
/// fills (objects it opens are closed with the file); the file is then closed,
/// given the permissions of the file it replaces, fsynced, renamed over the target
/// and the directory fsynced.  On any failure the temporary is removed and the
/// error is raised, HDF5's and the file system's with the prefix
/// "<operation>(<target>): ", so an existing target survives unchanged.
void write_file_replacing(const std::string& target, const std::string& operation,
                          const std::function<void(H5::H5File& file)>& write);

}  // namespace vekbase
