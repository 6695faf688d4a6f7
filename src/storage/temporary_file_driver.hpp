#pragma once
/// The HDF5 file driver of the temporaries that write_file_replacing fills: plain
/// POSIX reads and writes, as HDF5's default driver does them, through the
/// descriptor the writer opened (the temporary may have no name to open it by),
/// and a failed write dooms the file.
///
/// HDF5 cannot survive a file whose close fails: the failed close leaves the file
/// half torn down, closing it again or at exit crashes the library, and leaving it
/// alone leaks its caches (megabytes per failure) and makes HDF5 print "infinite
/// loop closing library" at exit.  A write that failed for want of space or under
/// a file-size limit leaves dirty metadata that the close must write, and fails
/// again.  This driver reports the first failure to HDF5 (so the operation stops
/// with the file system's reason) and from then on discards every write and
/// truncation: the file is doomed and will be removed, and its close succeeds
/// and frees everything.  Failures while the file is being closed are recorded
/// instead of reported, for the same reason.

#include <H5Cpp.h>

#include <memory>

namespace vekbase {

/// What happened to one temporary: shared by its writer and the driver.
struct temporary_file_outcome {
    int descriptor = -1;   ///< the temporary, open for reading and writing; the driver duplicates it
    int error = 0;         ///< errno of the first failed write or truncation; 0 while none failed
    bool closing = false;  ///< set by the writer right before it closes the file
};

/// File access properties for creating a temporary through this driver, with
/// HDF5's strong close (closing the file closes every object still open in it).
H5::FileAccPropList temporary_file_access(const std::shared_ptr<temporary_file_outcome>& outcome);

}  // namespace vekbase
