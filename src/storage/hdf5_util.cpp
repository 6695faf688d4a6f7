/*
 * Wraps the HDF5 calls with which files are opened, checked, read and written, so that failures
 * become readable messages and a file cannot lead HDF5 elsewhere. An object is reached in a fixed
 * order: its link is tested, then its object type, and for a dataset its storage layout and
 * filters, all before any value is read. Element counts are checked for overflow before they size
 * a buffer. While an hdf5_quiet lives, the innermost description of HDF5's latest failure goes
 * into a per-thread string, which rethrow_hdf5_error later appends to its message.
 */
#include "storage/hdf5_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "common/buffer.hpp"

namespace vekbase {

namespace {

// Multiplies the extents with an overflow check at each step, so a count that wrapped around can
// never size a buffer too small. Extents {3, 4} give 12; an empty list gives 1.
std::size_t checked_product(const std::vector<hsize_t>& dims, const std::string& name, const std::string& context) {
    std::size_t n = 1;
    for (hsize_t d : dims)
        if (__builtin_mul_overflow(n, static_cast<std::size_t>(d), &n))
            throw std::overflow_error(context + ": " + quoted(name) + " has more elements than memory can address");
    return n;
}

// Only has_local_link calls this, after ruling out hard links, so the default case is left with
// user-defined types.
const char* link_kind(H5L_type_t type) {
    switch (type) {
        case H5L_TYPE_SOFT: return "a soft link";
        case H5L_TYPE_EXTERNAL: return "an external link";
        default: return "a user-defined link";
    }
}

// Looking an object up by name follows links, so callers run has_local_link first; otherwise a
// soft or external link could be resolved here before it is refused.
H5O_type_t object_type(const H5::H5Location& loc, const std::string& name) {
    // HDF5 1.12 gave the object-info calls a new record and numbered names.
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    h5_check(H5Oget_info_by_name3(loc.getId(), name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT),
             "H5Oget_info_by_name3");
#else
    H5O_info_t info;
    h5_check(H5Oget_info_by_name2(loc.getId(), name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT),
             "H5Oget_info_by_name2");
#endif
    return info.type;
}

bool is_builtin_filter(H5Z_filter_t id) {
    switch (id) {
        case H5Z_FILTER_DEFLATE:
        case H5Z_FILTER_SHUFFLE:
        case H5Z_FILTER_FLETCHER32:
        case H5Z_FILTER_SZIP:
        case H5Z_FILTER_NBIT:
        case H5Z_FILTER_SCALEOFFSET: return true;
        default: return false;
    }
}

/// Variable-length strings as HDF5 hands them out; every one is released, also
/// when copying them fails.
struct vlen_texts {
    // Slots start out null, so when a read fails part way the destructor releases only the strings
    // that HDF5 did hand out.
    std::vector<char*> p;
    explicit vlen_texts(std::size_t n) : p(n, nullptr) {}
    ~vlen_texts() {
        for (char* q : p)
            if (q) H5free_memory(q);
    }
    // A copy would hold the same pointers and release each of them a second time.
    vlen_texts(const vlen_texts&) = delete;
    vlen_texts& operator=(const vlen_texts&) = delete;
};

}  // namespace

// --- text in messages ----------------------------------------------------------------

bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The lead byte fixes the length, and for four lead bytes it also narrows the second byte.
        // Later bytes need only the plain continuation pattern 10xxxxxx.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80,
        // which take one byte.
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // After 0xE0 a second byte below 0xA0 would be an overlong form: E0 80 AF would spell
            // "/" in three bytes, and is refused since 0x80 < 0xA0.
            if (c == 0xE0) lo = 0xA0;
            // ED A0 would begin the surrogates at U+D800, so the second byte stops at 0x9F.
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            // F4 8F BF BF is U+10FFFF, the last code point, so a second byte of 0x90 or more is
            // too high.
            if (c == 0xF4) hi = 0x8F;
        } else
            return false;
        // Must come before the second byte is read: a sequence cut off by the end of the text is
        // refused here instead of being read past its end.
        if (n - i < len) return false;
        const auto second = static_cast<unsigned char>(s[i + 1]);
        if (second < lo || second > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// One bad byte makes the whole text fall back to escapes, including sequences that were valid in
// themselves: the bytes C3 A9 FF come out as \xc3\xa9\xff. Valid UTF-8 is returned as it is,
// control characters included.
std::string printable(std::string_view s) {
    if (is_utf8(s)) return std::string(s);
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            // Four characters, as in \xff, and the terminating zero.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// --- names and errors -----------------------------------------------------------------

std::string lowercase_extension(const std::string& path) {
    // Only the last suffix counts, so "a.tar.GZ" gives ".gz", and a name such as ".h5" has no
    // extension at all.
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

void check_extension(const std::string& path, std::initializer_list<std::string_view> allowed) {
    const std::string ext = lowercase_extension(path);
    if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end())
        throw std::invalid_argument("Unsupported file extension for path: " + path);
}

namespace {

// The innermost description of HDF5's last failure ("truncated file: eof = ...",
// "inflate() failed"), recorded by hdf5_quiet in place of printing the stack.
thread_local std::string last_failure;

// Installed as HDF5's automatic error handler, so it runs when a library call fails. The upward
// walk starts at the most specific record, which is why only the record with n == 0 is kept. The
// text may quote content of the file, hence printable.
herr_t record_failure(hid_t stack, void*) {
    std::string innermost;
    H5Ewalk2(
        stack, H5E_WALK_UPWARD,
        [](unsigned n, const H5E_error2_t* e, void* out) -> herr_t {
            if (n == 0 && e->desc) *static_cast<std::string*>(out) = e->desc;
            return 0;
        },
        &innermost);
    last_failure = printable(innermost);
    return 0;
}

}  // namespace

// Clears both places a failure is remembered: the recorded text and HDF5's own error stack.
void forget_hdf5_failure() noexcept {
    last_failure.clear();
    H5Eclear2(H5E_DEFAULT);
}

void rethrow_hdf5_error(const std::string& prefix) {
    try {
        // Rethrows the exception being handled so that it can be sorted by type. Anything but an
        // H5::Exception passes the handler below and leaves unchanged. Without an active exception
        // this would end the program.
        throw;
    } catch (const H5::Exception& e) {
        std::string detail = e.getDetailMsg();
        if (detail.empty()) detail = e.getFuncName();
        // Adds the recorded reason only where the detail lacks it, giving for instance "<prefix>:
        // H5Dread failed (inflate() failed)".
        if (!last_failure.empty() && detail.find(last_failure) == std::string::npos)
            detail += " (" + last_failure + ")";
        throw std::runtime_error(prefix + ": " + detail);
    }
}

hdf5_quiet::hdf5_quiet() noexcept {
    if (H5Eget_auto2(H5E_DEFAULT, &func_, &data_) < 0) return;
    // Inside another one (a file closed while an error unwinds, say) the failure
    // being reported must survive.
    if (func_ == record_failure) return;
    // Starts the outermost instance with an empty record, so a failure from an earlier operation
    // cannot be appended to an error of this one.
    last_failure.clear();
    saved_ = H5Eset_auto2(H5E_DEFAULT, record_failure, nullptr) >= 0;
}

hdf5_quiet::~hdf5_quiet() {
    // A nested instance has saved_ false and leaves the handler alone; only the one that installed
    // record_failure puts the former handler back.
    if (saved_) H5Eset_auto2(H5E_DEFAULT, func_, data_);
}

// --- objects of a file we read ---------------------------------------------------------

H5::H5File open_for_reading(const std::string& path, const std::string& context) {
    try {
        return H5::H5File(path, H5F_ACC_RDONLY);
    } catch (const H5::Exception&) {
        // The causes are tested from the general to the specific: the path cannot be examined, it
        // is a directory or device, its content is not HDF5. If none applies, the original
        // exception goes on to the caller. H5Fis_hdf5 returns a negative value when it fails
        // itself, so only an exact 0 counts as "not HDF5".
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(context + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw std::runtime_error(context + ": not a regular file");
        if (H5Fis_hdf5(path.c_str()) == 0) throw std::runtime_error(context + ": not an HDF5 file");
        throw;
    }
}

file_identity identity_of(const H5::H5File& file, const std::string& context) {
    void* handle = nullptr;
    h5_check(H5Fget_vfd_handle(file.getId(), H5P_DEFAULT, &handle), "H5Fget_vfd_handle");
    if (!handle) throw std::runtime_error(context + ": the file has no descriptor");
    // For the POSIX driver the handle points to the file descriptor. HDF5 still owns it, so it is
    // only inspected here and must not be closed.
    return identity_of_descriptor(*static_cast<const int*>(handle), context);
}

// Returns false only when the link is absent; a link of a refused kind throws, so callers cannot
// mistake it for a missing optional object.
bool has_local_link(const H5::H5Location& loc, const std::string& name, const std::string& context) {
    if (h5_check(H5Lexists(loc.getId(), name.c_str(), H5P_DEFAULT), "H5Lexists") == 0) return false;
    H5L_info_t info;
    h5_check(H5Lget_info(loc.getId(), name.c_str(), &info, H5P_DEFAULT), "H5Lget_info");
    if (info.type != H5L_TYPE_HARD)
        throw std::runtime_error(context + ": " + quoted(name) + " is " + link_kind(info.type) +
                                 "; links are not followed, only objects stored in this file are read");
    return true;
}

H5::Group open_local_group(const H5::H5Location& loc, const std::string& name, const std::string& context) {
    if (!has_local_link(loc, name, context)) throw std::runtime_error(context + ": no " + quoted(name) + " group");
    if (object_type(loc, name) != H5O_TYPE_GROUP)
        throw std::runtime_error(context + ": " + quoted(name) + " is not a group");
    return loc.openGroup(name);
}

H5::DataSet open_local_dataset(const H5::H5Location& loc, const std::string& name, const std::string& context) {
    if (!has_local_link(loc, name, context)) throw std::runtime_error(context + ": no " + quoted(name) + " dataset");
    if (object_type(loc, name) != H5O_TYPE_DATASET)
        throw std::runtime_error(context + ": " + quoted(name) + " is not a dataset");
    H5::DataSet ds = loc.openDataSet(name);
    // Opening reads no values, so the dataset can still be refused here before any filter or other
    // file is needed.
    check_self_contained(ds, name, context);
    return ds;
}

void check_self_contained(const H5::DataSet& ds, const std::string& name, const std::string& context) {
    h5_handle dcpl(H5Dget_create_plist(ds.getId()), H5Pclose, "H5Dget_create_plist");
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    if (layout < 0) throw H5::PropListIException("H5Pget_layout", "");
    if (layout == H5D_VIRTUAL)
        throw std::runtime_error(context + ": " + quoted(name) +
                                 " is a virtual dataset, whose values lie in other files; it is not read");
    if (h5_check(H5Pget_external_count(dcpl.get()), "H5Pget_external_count") > 0)
        throw std::runtime_error(context + ": " + quoted(name) +
                                 " keeps its values in external files; it is not read");
    const int nfilters = h5_check(H5Pget_nfilters(dcpl.get()), "H5Pget_nfilters");
    // Every filter in the pipeline is checked whatever its flags say, so one marked optional is
    // refused as well.
    for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0;
        std::size_t nvalues = 0;
        // No name and no filter configuration are asked for: either would make
        // HDF5 look the filter up.
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nvalues, nullptr, 0, nullptr, nullptr);
        h5_check(id, "H5Pget_filter2");
        if (!is_builtin_filter(id))
            throw std::runtime_error(context + ": " + quoted(name) + " needs filter " + std::to_string(id) +
                                     ", which is not built into HDF5; filter plugins are not loaded");
    }
}

std::vector<hsize_t> dataset_extents(const H5::DataSet& ds) {
    H5::DataSpace space = ds.getSpace();
    const int rank = space.getSimpleExtentNdims();
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    // A rank of 0 leaves the vector empty, and no pointer into it is passed on.
    if (rank > 0) space.getSimpleExtentDims(dims.data());
    return dims;
}

std::size_t space_element_count(hid_t space, const std::string& name, const std::string& context) {
    const H5S_class_t cls = H5Sget_simple_extent_type(space);
    if (cls == H5S_NO_CLASS) throw H5::DataSpaceIException("H5Sget_simple_extent_type", "");
    // Null and scalar spaces both have no extents, yet they hold 0 and 1 elements, so they are
    // told apart by class before the extents are multiplied.
    if (cls == H5S_NULL) return 0;
    if (cls == H5S_SCALAR) return 1;
    const int rank = h5_check(H5Sget_simple_extent_ndims(space), "H5Sget_simple_extent_ndims");
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    h5_check(H5Sget_simple_extent_dims(space, dims.data(), nullptr), "H5Sget_simple_extent_dims");
    return checked_product(dims, name, context);
}

std::size_t dataset_element_count(const H5::DataSet& ds, const std::string& name, const std::string& context) {
    H5::DataSpace space = ds.getSpace();
    return space_element_count(space.getId(), name, context);
}

void require_integer_dataset(const H5::DataSet& ds, const std::string& name, const std::string& context) {
    if (ds.getTypeClass() != H5T_INTEGER)
        throw std::runtime_error(context + ": " + quoted(name) + " must be an integer dataset");
}

void require_number_dataset(const H5::DataSet& ds, const std::string& name, const std::string& context) {
    const H5T_class_t c = ds.getTypeClass();
    if (c != H5T_INTEGER && c != H5T_FLOAT)
        throw std::runtime_error(context + ": " + quoted(name) + " must be a numeric dataset");
}


namespace {

// HDF5 calls this for each value it cannot convert exactly. Reading 200 as int8 is above the
// range, so the flag is set and the read aborted; other kinds, such as lost precision, keep HDF5's
// default handling.
H5T_conv_ret_t refuse_out_of_range(H5T_conv_except_t kind, hid_t, hid_t, void*, void*, void* seen) {
    if (kind != H5T_CONV_EXCEPT_RANGE_HI && kind != H5T_CONV_EXCEPT_RANGE_LOW) return H5T_CONV_UNHANDLED;
    *static_cast<bool*>(seen) = true;
    return H5T_CONV_ABORT;
}

}  // namespace

void read_in_range(const H5::DataSet& ds, const H5::PredType& type, void* out, const std::string& name,
                   const char* type_name, const std::string& context) {
    read_in_range(ds, type, out, H5::DataSpace::ALL, H5::DataSpace::ALL, name, type_name, context);
}

void read_in_range(const H5::DataSet& ds, const H5::PredType& type, void* out, const H5::DataSpace& memory_space,
                   const H5::DataSpace& file_space, const std::string& name, const char* type_name,
                   const std::string& context) {
    // The transfer list keeps this variable's address, so it must outlive the read. It also tells
    // an abort by the callback from any other read failure, which is passed on unchanged. After
    // either, `out` may be partly filled.
    bool out_of_range = false;
    H5::DSetMemXferPropList xfer;
    h5_check(H5Pset_type_conv_cb(xfer.getId(), refuse_out_of_range, &out_of_range), "H5Pset_type_conv_cb");
    try {
        ds.read(out, type, memory_space, file_space, xfer);
    } catch (const H5::Exception&) {
        if (!out_of_range) throw;
        throw std::runtime_error(context + ": " + quoted(name) + " holds values outside the range of " + type_name);
    }
}

// --- shared layouts --------------------------------------------------------------------

std::vector<std::string> read_string_dataset(const H5::DataSet& ds, const std::string& name,
                                             const std::string& context) {
    H5::DataType type = ds.getDataType();
    if (type.getClass() != H5T_STRING) throw std::runtime_error("expected a string dataset");
    H5::DataSpace space = ds.getSpace();
    const std::size_t n = space_element_count(space.getId(), name, context);
    std::vector<std::string> out;
    if (n == 0) return out;
    const std::string what = quoted(name) + " (" + std::to_string(n) + " strings)";
    // Looks at out[i], so it must run after that element has been appended.
    auto check_text = [&](std::size_t i) {
        if (!is_utf8(out[i]))
            throw std::runtime_error(context + ": element " + std::to_string(i) + " of " + quoted(name) +
                                     " is not valid UTF-8 text");
    };
    if (h5_check(H5Tis_variable_str(type.getId()), "H5Tis_variable_str") > 0) {
        // One pointer per string, plus the string objects made of them.
        const std::size_t slots = sizeof(char*) + sizeof(std::string);
        auto texts = allocate_for(bytes_for(n, slots, what, context), what, context, [&] {
            out.reserve(n);
            return std::make_unique<vlen_texts>(n);
        });
        // The file's own type serves as memory type, so HDF5 fills one char pointer per element;
        // texts frees them on return or on an exception.
        ds.read(texts->p.data(), type);
        for (std::size_t i = 0; i < n; ++i) {
            out.emplace_back(texts->p[i] ? texts->p[i] : "");
            check_text(i);
        }
        return out;
    }
    const std::size_t width = type.getSize();
    if (width == 0) throw H5::DataTypeIException("H5Tget_size", "");
    const std::size_t bytes = bytes_for(n, width, what, context);
    buffer<char> raw = allocate_for(bytes, what, context, [&] { return buffer<char>(bytes); });
    ds.read(raw.data(), type);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string_view s(raw.data() + i * width, width);
        // Cuts only the zero padding at the end. With width 4, "ab\0\0" becomes "ab", while a zero
        // between other characters stays; an element of zeros alone becomes an empty string.
        const std::size_t end = s.find_last_not_of('\0');
        out.emplace_back(end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1));
        check_text(i);
    }
    return out;
}

void write_string_dataset(H5::Group& loc, const std::string& name, const std::vector<std::string>& strings) {
    // Starts at 1 because HDF5 has no string type of size 0. For {"ab", "abcd"} the width is 4,
    // the buffer 8 bytes, and the second string starts at offset 4.
    std::size_t width = 1;
    for (const std::string& s : strings) width = std::max(width, s.size());
    H5::StrType type(H5::PredType::C_S1, width);
    const hsize_t n = strings.size();
    H5::DataSpace space(1, &n);
    H5::DSetCreatPropList dcpl;
    // A chunk extent of 0 is not allowed, and deflate needs a chunked layout, so an empty dataset
    // gets neither.
    if (n > 0) {
        const hsize_t chunk = 1;
        dcpl.setChunk(1, &chunk);
        dcpl.setDeflate(deflate_level);
    }
    H5::DataSet ds = loc.createDataSet(name, type, space, dcpl);
    if (n == 0) return;
    buffer<char> raw(strings.size() * width);
    for (std::size_t i = 0; i < strings.size(); ++i)
        std::memcpy(raw.data() + i * width, strings[i].data(), strings[i].size());
    ds.write(raw.data(), type);
}

// `type` describes both the stored values and those in memory, so `values` must point to n
// elements of exactly that type.
void write_vector_dataset(H5::Group& loc, const std::string& name, const H5::PredType& type, const void* values,
                          std::size_t n) {
    const hsize_t dims = n;
    H5::DataSpace space(1, &dims);
    H5::DSetCreatPropList dcpl;
    if (n > 0) {
        // A chunk may not be larger than a dataset of fixed size, hence the minimum: 10 values
        // make one chunk of 10, and 100000 values take two chunks of 65536.
        const hsize_t chunk = std::min<hsize_t>(n, 65536);
        dcpl.setChunk(1, &chunk);
        dcpl.setDeflate(deflate_level);
    }
    H5::DataSet ds = loc.createDataSet(name, type, space, dcpl);
    if (n > 0) ds.write(values, type);
}

}  // namespace vekbase
