// relabel.cpp - a scan file written anew with other labels, its samples copied as stored.

#include "storage/relabel.hpp"

#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "storage/chunk_codec.hpp"
#include "storage/hdf5_util.hpp"
#include "storage/replace_file.hpp"
#include "storage/scan_file_parts.hpp"

namespace vekbase {

namespace {

/// An exclusive flock() of a folder, for as long as it lives (none where the
/// folder cannot be opened or locked: the comparison then stands alone).
class folder_lock {
public:
    // A path with no folder part, such as "scan.h5vek", has an empty parent, so the current folder
    // is locked instead. O_CLOEXEC keeps a program executed meanwhile from inheriting the
    // descriptor and holding the lock on.
    explicit folder_lock(const std::string& file) {
        std::filesystem::path dir = std::filesystem::path(file).parent_path();
        fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~folder_lock() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would own the same descriptor, and the first of the two destroyed would release the
    // lock for both.
    folder_lock(const folder_lock&) = delete;
    folder_lock& operator=(const folder_lock&) = delete;

private:
    int fd_ = -1;
};

// The sizes are compared first because std::equal reads as many values of b as a holds.
bool same_labels(const vek_labels& a, const vek_labels& b) {
    return a.label_names == b.label_names && a.labels.size() == b.labels.size() &&
           std::equal(a.labels.data(), a.labels.data() + a.labels.size(), b.labels.data());
}

}  // namespace

bool write_h5vek_labels(const std::string& source, const std::string& target, const vek_labels& labels,
                        const vek_labels* expected) {
    constexpr const char* operation = "write_h5vek_labels";
    check_extension(target, {".h5vek"});
    // Locked before the source is opened, so another writer that takes this lock cannot replace
    // the labels between the comparison below and the rename. The lock is a local of the function
    // and so outlasts write_file_replacing.
    std::optional<folder_lock> locked;
    if (expected) locked.emplace(source);
    hdf5_quiet quiet;
    open_scan_file in = open_h5vek(source, operation);
    if (expected && !same_labels(in.labels, *expected))
        throw file_changed(std::string(operation) + "(" + source + "): the labels of " + source +
                           " changed since they were read (another save wrote other labels): nothing was written");
    // Checked before anything is written, so a refused label set leaves no trace.
    if (in.rows != 0 && labels.labels.size() != in.rows)
        throw std::invalid_argument(std::string(operation) + ": " + std::to_string(labels.labels.size()) +
                                    " labels for the " + std::to_string(in.rows) + " signals of " + source);
    labels.verify_integrity();

    const std::string context = std::string(operation) + "(" + source + ")";
    bool copied = false;
    write_file_replacing(target, operation, [&](H5::H5File& file) {
        write_scan_objects(
            file, in.header,
            [&](H5::Group& loc) {
                // The fallback below creates "data" in the same group, so it counts on a refused
                // copy leaving no dataset of that name behind.
                copied = copy_matrix_stored<std::int8_t>(in.data, loc, "data", context);
                if (copied) return;
                const array2d<std::int8_t> data = read_matrix<std::int8_t>(in.data, "data", context);
                const std::size_t rows = data.rows(), cols = data.cols();
                H5::DataSet ds = create_matrix_dataset<std::int8_t>(loc, "data", rows, cols,
                                                                    rows_per_chunk(rows, cols), deflate_level);
                write_matrix_rows(ds, data.data(), rows, cols, 0);
            },
            labels, in.starts);
    });
    return copied;
}

}  // namespace vekbase
