// replace_file.cpp - a file written over an existing one through a temporary.

#include "storage/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "storage/hdf5_util.hpp"
#include "storage/temporary_file_driver.hpp"

namespace vekbase {

namespace {

std::string random_suffix() {
    std::random_device rd;
    const std::uint64_t r = (std::uint64_t{rd()} << 32) ^ rd();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(r));
    return text;
}

[[noreturn]] void throw_errno(const std::string& prefix, const std::string& what, int error) {
    throw std::runtime_error(prefix + ": " + what + ": " + std::strerror(error));
}

void fsync_path(const std::string& path, int flags, const std::string& prefix, bool required) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        if (required) throw_errno(prefix, "cannot open " + path + " to sync it", errno);
        return;
    }
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0 && required) throw_errno(prefix, "cannot sync " + path, error);
}

}  // namespace

void write_file_replacing(const std::string& target, const std::string& operation,
                          const std::function<void(H5::H5File& file)>& write) {
    namespace fs = std::filesystem;
    const std::string prefix = operation + "(" + target + ")";
    hdf5_quiet quiet;

    // Writing in place would write through a symbolic link; so does replacing
    // the file it points to rather than the link.
    fs::path dest(target);
    std::error_code ec;
    if (fs::is_symlink(dest, ec)) {
        fs::path resolved = fs::weakly_canonical(dest, ec);
        if (!ec) dest = resolved;
    }
    fs::path dir = dest.parent_path();
    if (dir.empty()) dir = ".";
    // ".<name>.<16 hex digits>.tmp" must stay within a file name's 255 bytes.
    const std::string name = dest.filename().string().substr(0, 255 - 23);

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = (dir / ("." + name + "." + random_suffix() + ".tmp")).string();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw_errno(prefix, "cannot create a temporary file in " + dir.string(), errno);
    ::close(fd);

    try {
        {
            // The temporary's driver makes a failed write doom the file rather
            // than its close (temporary_file_driver.hpp): the close then always
            // succeeds and frees everything, and the failure is raised after it.
            const auto outcome = std::make_shared<temporary_file_outcome>();
            auto file = std::make_unique<H5::H5File>(temporary, H5F_ACC_TRUNC, H5::FileCreatPropList::DEFAULT,
                                                     temporary_file_access(outcome));
            try {
                write(*file);
                outcome->closing = true;
                file->close();
            } catch (...) {
                outcome->closing = true;
                try {
                    file->close();
                } catch (...) {
                    (void)file.release();  // a close that failed cannot be repeated: left to the library
                }
                throw;
            }
            if (outcome->error) throw_errno(prefix, "cannot write the file", outcome->error);
        }
        // A replaced file keeps its permissions, as it would when overwritten; they
        // are set before the sync, so that what is synced is the final file.
        struct stat st;
        if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(temporary.c_str(), st.st_mode & 07777);
        fsync_path(temporary, O_RDONLY, prefix, true);
        if (::rename(temporary.c_str(), dest.c_str()) != 0) throw_errno(prefix, "cannot replace the file", errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        rethrow_hdf5_error(prefix);
    }
    // The new file is in place; syncing its directory entry is best effort, as
    // some file systems refuse to sync a directory.
    fsync_path(dir.string(), O_RDONLY | O_DIRECTORY, prefix, false);
}

}  // namespace vekbase
