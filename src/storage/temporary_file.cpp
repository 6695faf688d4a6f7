// temporary_file.cpp - the temporary a file is written to before it replaces its target.

#include "storage/temporary_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>

namespace vekbase {

namespace {

// ".<name>.<16 hex digits>.tmp": the random part and what surrounds it.
constexpr std::size_t random_digits = 16;
constexpr std::string_view temporary_extension = ".tmp";
// A file name's 255 bytes, less the dot in front and ".<digits>.tmp".
constexpr std::size_t longest_base = 255 - 2 - random_digits - temporary_extension.size();

std::string random_suffix() {
    std::random_device rd;
    const std::uint64_t r = (std::uint64_t{rd()} << 32) ^ rd();
    char text[random_digits + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(r));
    return text;
}

[[noreturn]] void throw_errno(const std::string& prefix, const std::string& what, int error) {
    throw std::runtime_error(prefix + ": " + what + ": " + std::strerror(error));
}

bool is_temporary_name(std::string_view name) {
    const std::size_t tail = 1 + random_digits + temporary_extension.size();
    if (name.size() < 2 + tail || name[0] != '.' || !name.ends_with(temporary_extension)) return false;
    const std::string_view digits = name.substr(name.size() - tail + 1, random_digits);
    if (name[name.size() - tail] != '.') return false;
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The writer's lock is an open-file-description lock on the whole file: the
// kernel drops it when the writer's last descriptor of the file goes, however
// the writer dies.  Not flock(): HDF5's readers take flock() locks of their
// own on the files they open, and would be refused the new file at the target
// while its writer still held one; the two kinds never conflict.
int lock(int fd, short type, bool wait) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;  // start 0, length 0: the whole file, whatever its size
    int rc;
    do rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    while (rc != 0 && errno == EINTR);
    return rc;
}

int lock_for_writing(int fd) { return lock(fd, F_WRLCK, true); }

/// Whether no live writer holds `fd`'s file (then `fd` holds it, for reading,
/// until it is closed).
bool unheld(int fd) { return lock(fd, F_RDLCK, false) == 0; }

/// `visit(folder_fd, name, fd, st)` for every temporary of `folder` that no live
/// writer holds, with its lock held (by `fd`) while `visit` runs.
void for_each_stale(const std::string& folder,
                    const std::function<void(int, const char*, int, const struct stat&)>& visit) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    const int folder_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temporary_name(entry->d_name)) continue;
        // No link is followed and no device opened: only regular files are looked at.
        const int fd = ::openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && unheld(fd))
            visit(folder_fd, entry->d_name, fd, st);
        ::close(fd);
    }
    ::closedir(dir);
}

void remove_stale_temporaries(const std::string& folder) {
    for_each_stale(folder, [](int folder_fd, const char* name, int, const struct stat& st) {
        // Removed only while the name still leads to the file found unlocked.
        struct stat now;
        if (::fstatat(folder_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st))
            ::unlinkat(folder_fd, name, 0);
    });
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

temporary_beside::temporary_beside(const std::string& target, const std::string& prefix, bool named)
    : prefix_(prefix) {
    namespace fs = std::filesystem;
    // Writing in place would write through a symbolic link; so does replacing
    // the file it points to rather than the link.
    fs::path dest(target);
    std::error_code ec;
    if (fs::is_symlink(dest, ec)) {
        fs::path resolved = fs::weakly_canonical(dest, ec);
        if (!ec) dest = resolved;
    }
    destination_ = dest.string();
    fs::path dir = dest.parent_path();
    if (dir.empty()) dir = ".";
    folder_ = dir.string();
    const std::string file_name = dest.filename().string();
    std::string hidden = ".";
    hidden.append(file_name, 0, longest_base);
    name_ = (dir / hidden).string();

    remove_stale_temporaries(folder_);

    // An unnamed file needs /proc to be given a name once complete (linkat
    // through its descriptor; the other way needs a privilege).
    if (!named) fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        struct stat st;
        if (::stat(descriptor_path(fd_).c_str(), &st) == 0) {
            // Where locks are not supported, clean-ups cannot lock the file
            // either and never take it for stale.
            (void)lock_for_writing(fd_);
            unnamed_ = true;
            return;
        }
        ::close(fd_);
        fd_ = -1;
    }
    const std::string base = name_;
    int error = EEXIST;
    for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
        name_ = base + "." + random_suffix() + std::string(temporary_extension);
        fd_ = ::open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            error = errno;
            if (error == EEXIST) continue;
            break;
        }
        (void)lock_for_writing(fd_);
        // Between the creation and the lock another writer's clean-up may have
        // found it unlocked and removed it: then it is made again.
        struct stat mine, at_name;
        if (::fstat(fd_, &mine) == 0 && ::lstat(name_.c_str(), &at_name) == 0 && same_file(mine, at_name)) return;
        error = EEXIST;
        ::close(fd_);
        fd_ = -1;
    }
    name_.clear();
    throw_errno(prefix_, "cannot create a temporary file in " + folder_, error);
}

temporary_beside::~temporary_beside() {
    if (!committed_ && !name_.empty() && !unnamed_) ::unlink(name_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

void temporary_beside::commit() {
    // A replaced file keeps its permissions, as it would when overwritten; they
    // are set before the sync, so that what is synced is the final file.
    struct stat st;
    if (::stat(destination_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd_, st.st_mode & 07777);
    if (::fsync(fd_) != 0) throw_errno(prefix_, "cannot sync the new file", errno);
    if (unnamed_) {
        // The complete file gets a name for the instant before the rename: a
        // rename cannot take an unnamed file, and linking it straight onto the
        // target would fail on an existing one.
        const std::string base = name_;
        int error = EEXIST;
        for (int attempt = 0; attempt < 8 && error == EEXIST; ++attempt) {
            name_ = base + "." + random_suffix() + std::string(temporary_extension);
            error = ::linkat(AT_FDCWD, descriptor_path(fd_).c_str(), AT_FDCWD, name_.c_str(), AT_SYMLINK_FOLLOW) == 0
                        ? 0
                        : errno;
        }
        if (error != 0) {
            name_.clear();
            throw_errno(prefix_, "cannot name the new file in " + folder_, error);
        }
        unnamed_ = false;
    }
    if (::rename(name_.c_str(), destination_.c_str()) != 0) throw_errno(prefix_, "cannot replace the file", errno);
    committed_ = true;
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

std::vector<std::string> stale_temporaries(const std::string& folder) {
    std::vector<std::string> found;
    for_each_stale(folder, [&](int, const char* name, int, const struct stat&) {
        found.push_back((std::filesystem::path(folder) / name).string());
    });
    return found;
}

void write_bytes_replacing(const std::string& target, const std::string& operation, std::string_view bytes) {
    const std::string prefix = operation + "(" + target + ")";
    temporary_beside temporary(target, prefix);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(temporary.descriptor(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(prefix, "cannot write the file", errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    temporary.commit();
}

}  // namespace vekbase
