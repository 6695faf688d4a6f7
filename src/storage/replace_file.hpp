#pragma once
/// Writing a file over an existing one: through a temporary in the same folder,
/// renamed into place only once it is complete.  Internal to src/storage.

#include <H5Cpp.h>

#include <functional>
#include <string>

namespace vekbase {

/// Writes `target` through a temporary beside it (temporary_file.hpp: unnamed
/// where the file system allows, locked by this writer while it lives), created
/// as an HDF5 file that `write` fills (objects it opens are closed with the
/// file); the file is then closed, given the permissions of the file it
/// replaces, synced and renamed over the target, and the folder synced.  On any
/// failure the temporary goes and the error is raised, HDF5's and the file
/// system's with the prefix "<operation>(<target>): ", so an existing target
/// survives unchanged.
void write_file_replacing(const std::string& target, const std::string& operation,
                          const std::function<void(H5::H5File& file)>& write);

}  // namespace vekbase
