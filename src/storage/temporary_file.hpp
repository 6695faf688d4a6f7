#pragma once
/// The temporary a file is written to before it replaces its target, and the
/// temporaries writers that were stopped (killed, crashed, powered off) left
/// behind.  HDF5-free, like the other public headers of src/storage.
///
/// Where the file system allows it the temporary has no name while it is
/// written (O_TMPFILE): a writer killed then leaves nothing.  It is named only
/// for the instant before it is renamed over the target, as a hidden file
/// ".<target name>.<16 hex digits>.tmp"; where the file system has no unnamed
/// files it has that name all along.  Either way the writer holds a write lock
/// on it (an open-file-description lock) for as long as it lives, and the kernel
/// drops that lock when the writer dies, however it dies.  A name of that form that nobody holds
/// locked is a stale temporary: every writer removes the stale temporaries of
/// its folder before it writes.

#include <string>
#include <string_view>
#include <vector>

namespace vekbase {

/// A temporary beside `target`, open for writing and locked.  Destroyed before
/// commit() it leaves nothing: a named temporary is removed, an unnamed one
/// vanishes with its descriptor.
class temporary_beside {
public:
    /// Removes the folder's stale temporaries, then creates this one (with a
    /// name all along when `named`: for writers that open it by name).
    /// `prefix` ("<operation>(<target>)") begins every error: the file system's
    /// reason when the temporary cannot be made.
    temporary_beside(const std::string& target, const std::string& prefix, bool named = false);
    ~temporary_beside();
    temporary_beside(const temporary_beside&) = delete;
    temporary_beside& operator=(const temporary_beside&) = delete;

    /// The descriptor to write the file through (read and write access).
    int descriptor() const noexcept { return fd_; }
    /// Where it replaces: `target`, or the file a symbolic link `target` points to.
    const std::string& destination() const noexcept { return destination_; }
    /// Its path, for a named temporary (empty for an unnamed one).
    std::string path() const { return unnamed_ ? std::string() : name_; }

    /// Gives the complete file the permissions of the file it replaces, syncs
    /// it, puts it in place of the target in one rename and syncs the folder
    /// (best effort: some file systems refuse to sync a folder).  Throws
    /// std::runtime_error "<prefix>: <what>: <reason>" when it cannot, the
    /// target then unchanged.
    void commit();

private:
    std::string prefix_, destination_, folder_, name_;
    int fd_ = -1;
    bool unnamed_ = false;
    bool committed_ = false;
};

/// The stale temporaries in `folder` (paths), left by writers that were
/// stopped; none of them is opened by any reader, and removing them loses
/// nothing.  A folder that cannot be read has none.
std::vector<std::string> stale_temporaries(const std::string& folder);

/// Writes `bytes` to `target` through a temporary_beside: an existing file is
/// replaced only by the complete new one.  Errors begin "<operation>(<target>): ".
void write_bytes_replacing(const std::string& target, const std::string& operation, std::string_view bytes);

}  // namespace vekbase
