#pragma once
/// Which version of a file is open: readers that open a file more than once (a
/// training set reopening files it closed, a conversion reading outlines first
/// and rows later) compare it across the openings.  HDF5-free.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vekbase {

/// What tells two versions of a file apart, taken from an open descriptor: the
/// file (device, inode and, where the file system keeps one, the inode's
/// generation, which changes when an inode number is used again), its size and
/// the times of its last change.  A file replaced by a rename is another inode;
/// one written in place has another size or change time.
struct file_identity {
    std::uint64_t device = 0, inode = 0, generation = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    friend bool operator==(const file_identity&, const file_identity&) = default;
};

/// A file that is not the version a reader or writer started from (replaced or
/// rewritten in between): refused rather than mixed.  The message names it.
struct file_changed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The identity of the file open as `fd`; std::runtime_error "<context>: ..." when
/// it cannot be had.
file_identity identity_of_descriptor(int fd, const std::string& context);

}  // namespace vekbase
