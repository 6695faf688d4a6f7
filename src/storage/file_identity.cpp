// file_identity.cpp - which version of a file a descriptor has open.

#include "storage/file_identity.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vekbase {

file_identity identity_of_descriptor(int fd, const std::string& context) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error(context + ": cannot tell which file is open: " + std::strerror(errno));
    file_identity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    // Where the file system keeps no generation (ENOTTY), inode numbers used
    // again are told apart by the size and times alone.
    int generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) id.generation = static_cast<std::uint32_t>(generation);
    return id;
}

}  // namespace vekbase
