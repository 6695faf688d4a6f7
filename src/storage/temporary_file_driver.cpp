#include "storage/temporary_file_driver.hpp"

#if __has_include(<H5FDdevelop.h>)
#include <H5FDdevelop.h>  // the driver class record moved here in HDF5 1.14
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace vekbase {

namespace {

using outcome_ptr = std::shared_ptr<temporary_file_outcome>;

/// The driver's part of a file access property list: HDF5 copies and frees it
/// through fapl_copy and fapl_free.
struct driver_info {
    outcome_ptr outcome;
};

// State of one open file, allocated by open_file and deleted by close_file. HDF5 holds only a
// pointer to the first member.
struct temporary_file {
    H5FD_t public_part;  // filled by HDF5; must come first
    int fd = -1;
    // End of the space HDF5 has allocated, set only through set_eoa. It can differ from eof, the
    // file's size as this driver tracks it, until truncate brings the two together.
    haddr_t eoa = 0;
    haddr_t eof = 0;
    dev_t device = 0;
    ino_t inode = 0;
    outcome_ptr outcome;
};

// The cast is valid only because public_part is the first member, so both pointers have the same
// address.
temporary_file* of(H5FD_t* f) { return reinterpret_cast<temporary_file*>(f); }
const temporary_file* of(const H5FD_t* f) { return reinterpret_cast<const temporary_file*>(f); }

// Offsets are off_t: the largest address is the largest off_t.
constexpr haddr_t max_address = (haddr_t{1} << (8 * sizeof(off_t) - 1)) - 1;

// Takes the errno value as an argument because calls made before the message is built may change
// errno. Returns -1 so that a callback can report and fail in one statement.
herr_t push(const char* function, hid_t minor, const char* what, int error) {
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s: %s", what,
             std::strerror(error));
    return -1;
}

/// A failed write or truncation: the first dooms the file and is reported,
/// unless the file is being closed, when it is only recorded.
herr_t fail(temporary_file* f, const char* function, const char* what, int error) {
    // A plain assignment still keeps the first error: write and truncate return early once the
    // file is doomed, so neither gets here a second time.
    f->outcome->error = error;
    if (f->outcome->closing) return 0;
    return push(function, H5E_WRITEERROR, what, error);
}

bool doomed(const temporary_file* f) { return f->outcome->error != 0; }

// The caller receives its own heap copy, which fapl_free deletes; a failed allocation gives null
// instead of an exception crossing HDF5's C code.
void* fapl_get(H5FD_t* file) {
    return new (std::nothrow) driver_info{of(file)->outcome};
}

void* fapl_copy(const void* info) {
    return new (std::nothrow) driver_info{*static_cast<const driver_info*>(info)};
}

herr_t fapl_free(void* info) {
    delete static_cast<driver_info*>(info);
    return 0;
}

H5FD_t* open_file(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr) {
    if (!name || !*name || maxaddr == 0 || maxaddr == HADDR_UNDEF || maxaddr > max_address) {
        push("open_file", H5E_BADVALUE, "invalid file name or address range", EINVAL);
        return nullptr;
    }
    const auto* info = static_cast<const driver_info*>(H5Pget_driver_info(fapl));
    if (!info || !info->outcome || info->outcome->descriptor < 0) {
        push("open_file", H5E_BADVALUE, "no outcome record for the temporary", EINVAL);
        return nullptr;
    }
    // The file HDF5 names is the writer's open temporary, whatever the name
    // (it may have none); a truncating open empties it.
    const int fd = ::fcntl(info->outcome->descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        push("open_file", H5E_CANTOPENFILE, "cannot open the file", errno);
        return nullptr;
    }
    if ((flags & H5F_ACC_TRUNC) && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        push("open_file", H5E_CANTOPENFILE, "cannot empty the file", error);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        push("open_file", H5E_CANTOPENFILE, "cannot stat the file", error);
        return nullptr;
    }
    auto* f = new (std::nothrow) temporary_file{};
    if (!f) {
        ::close(fd);
        push("open_file", H5E_CANTALLOC, "cannot open the file", ENOMEM);
        return nullptr;
    }
    f->fd = fd;
    f->eof = static_cast<haddr_t>(st.st_size);
    f->device = st.st_dev;
    f->inode = st.st_ino;
    f->outcome = info->outcome;
    return &f->public_part;
}

herr_t close_file(H5FD_t* file) {
    temporary_file* f = of(file);
    const int rc = ::close(f->fd);
    const int error = errno;
    // This copy keeps the record alive after f is deleted, even if f held the last other
    // reference.
    const outcome_ptr outcome = f->outcome;
    delete f;
    // Closing is never refused: a close that failed could not be repeated.
    if (rc != 0 && outcome->error == 0) outcome->error = error;
    return 0;
}

// Orders files by device, then inode, so two handles on the same file compare equal whatever path
// opened them.
int compare(const H5FD_t* a, const H5FD_t* b) {
    const temporary_file* x = of(a);
    const temporary_file* y = of(b);
    if (x->device != y->device) return x->device < y->device ? -1 : 1;
    if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
    return 0;
}

herr_t query(const H5FD_t*, unsigned long* flags) {
    // As HDF5's default driver: metadata and small raw data gathered into
    // larger writes, and a file any other driver reads.  Not a POSIX-compatible
    // handle: HDF5 would then look the file's name up (to resolve symbolic
    // links), and an unnamed temporary has none.
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA;
#ifdef H5FD_FEAT_DEFAULT_VFD_COMPATIBLE
    *flags |= H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
#endif
    return 0;
}

haddr_t get_eoa(const H5FD_t* file, H5FD_mem_t) { return of(file)->eoa; }

herr_t set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t addr) {
    if (addr > max_address) return push("set_eoa", H5E_OVERFLOW, "address beyond the largest file offset", EFBIG);
    of(file)->eoa = addr;
    return 0;
}

haddr_t get_eof(const H5FD_t* file, H5FD_mem_t) { return of(file)->eof; }

herr_t get_handle(H5FD_t* file, hid_t, void** handle) {
    *handle = &of(file)->fd;
    return 0;
}

// The order of the tests prevents wraparound: addr is known to be at most max_address before the
// subtraction, and the sum is formed only once it is known to fit. With eoa 100, 10 bytes at 90
// are accepted and 11 are refused.
bool outside(const temporary_file* f, haddr_t addr, size_t size) {
    return addr == HADDR_UNDEF || addr > max_address || size > max_address - addr || addr + size > f->eoa;
}

herr_t read(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buffer) {
    temporary_file* f = of(file);
    if (outside(f, addr, size)) return push("read", H5E_OVERFLOW, "read beyond the allocated space", EINVAL);
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // One call may return fewer bytes than asked, so the loop advances by n; the request is
        // capped because a count above SSIZE_MAX has no portable result.
        const ssize_t n = ::pread(f->fd, p, size < SSIZE_MAX ? size : SSIZE_MAX, static_cast<off_t>(addr));
        if (n < 0) {
            if (errno == EINTR) continue;
            return push("read", H5E_READERROR, "file read failed", errno);
        }
        if (n == 0) {  // past the end of the file: HDF5 expects zeros there
            std::memset(p, 0, size);
            break;
        }
        p += n;
        addr += static_cast<haddr_t>(n);
        size -= static_cast<size_t>(n);
    }
    return 0;
}

herr_t write(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buffer) {
    temporary_file* f = of(file);
    // Reporting success lets HDF5 mark its dirty metadata as written and finish the close.
    if (doomed(f)) return 0;
    if (outside(f, addr, size)) return fail(f, "write", "write beyond the allocated space", EINVAL);
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pwrite(f->fd, p, size < SSIZE_MAX ? size : SSIZE_MAX, static_cast<off_t>(addr));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(f, "write", "file write failed", errno);
        }
        p += n;
        addr += static_cast<haddr_t>(n);
        size -= static_cast<size_t>(n);
        // Advanced after each partial write, so eof stays right even if a later pass of the loop
        // fails.
        if (addr > f->eof) f->eof = addr;
    }
    return 0;
}

herr_t truncate(H5FD_t* file, hid_t, hbool_t) {
    temporary_file* f = of(file);
    if (doomed(f) || f->eoa == f->eof) return 0;
    // Works both ways: with eoa 4096, a file of 5000 bytes is cut and one of 3000 is extended with
    // zeros.
    if (::ftruncate(f->fd, static_cast<off_t>(f->eoa)) != 0)
        return fail(f, "truncate", "cannot set the file's size", errno);
    f->eof = f->eoa;
    return 0;
}

// Nobody else opens a temporary: there is nothing to lock against.
herr_t lock(H5FD_t*, hbool_t) { return 0; }
herr_t unlock(H5FD_t*) { return 0; }

// With no alloc callback, HDF5 allocates by moving the end of allocation through get_eoa and
// set_eoa. No flush is needed, since write keeps no buffer of its own.
const H5FD_class_t driver_class = {
#ifdef H5FD_CLASS_VERSION
    .version = H5FD_CLASS_VERSION,
    .value = 7360,  // any value of the range left to applications (256 to 65535)
#endif
    .name = "vekbase_temporary",
    .maxaddr = max_address,
    .fc_degree = H5F_CLOSE_WEAK,
    .terminate = nullptr,
    .sb_size = nullptr,
    .sb_encode = nullptr,
    .sb_decode = nullptr,
    .fapl_size = sizeof(driver_info),
    .fapl_get = fapl_get,
    .fapl_copy = fapl_copy,
    .fapl_free = fapl_free,
    .dxpl_size = 0,
    .dxpl_copy = nullptr,
    .dxpl_free = nullptr,
    .open = open_file,
    .close = close_file,
    .cmp = compare,
    .query = query,
    .get_type_map = nullptr,
    .alloc = nullptr,
    .free = nullptr,
    .get_eoa = get_eoa,
    .set_eoa = set_eoa,
    .get_eof = get_eof,
    .get_handle = get_handle,
    .read = read,
    .write = write,
    .flush = nullptr,
    .truncate = truncate,
    .lock = lock,
    .unlock = unlock,
    .fl_map = H5FD_FLMAP_DICHOTOMY,
};

/// The driver's identifier, registered on first use (and again should the
/// library have been shut down and restarted since).
hid_t driver_id() {
    static hid_t id = H5I_INVALID_HID;
    if (id < 0 || H5Iis_valid(id) <= 0) id = H5FDregister(&driver_class);
    if (id < 0) throw H5::FileIException("H5FDregister", "cannot register the temporary-file driver");
    return id;
}

}  // namespace

H5::FileAccPropList temporary_file_access(const std::shared_ptr<temporary_file_outcome>& outcome) {
    H5::FileAccPropList fapl;
    fapl.setFcloseDegree(H5F_CLOSE_STRONG);
    // A local is enough, as HDF5 stores its own copy made by fapl_copy.
    const driver_info info{outcome};
    if (H5Pset_driver(fapl.getId(), driver_id(), &info) < 0)
        throw H5::PropListIException("H5Pset_driver", "cannot select the temporary-file driver");
    return fapl;
}

}  // namespace vekbase
