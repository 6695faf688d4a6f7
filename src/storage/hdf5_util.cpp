#include "storage/hdf5_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <variant>

#include "common/buffer.hpp"
#include "storage/temporary_file_driver.hpp"

namespace vekbase {

namespace {

/// Owns a raw HDF5 identifier of the C API and closes it with `close`.
class h5_handle {
public:
    h5_handle(hid_t id, herr_t (*close)(hid_t), const char* function) : id_(h5_check(id, function)), close_(close) {}
    ~h5_handle() { close_(id_); }
    h5_handle(const h5_handle&) = delete;
    h5_handle& operator=(const h5_handle&) = delete;
    hid_t get() const noexcept { return id_; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

std::string quoted(const std::string& name) { return "'" + name + "'"; }

/// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values
/// beyond U+10FFFF): text read from a file reaches Python as str, which only
/// such text can become.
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
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else
            return false;
        if (n - i < len) return false;
        const auto second = static_cast<unsigned char>(s[i + 1]);
        if (second < lo || second > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

/// `s` for a message: unless it is valid UTF-8, bytes outside printable ASCII
/// become \xNN, so the message stays valid text whatever the file held.
std::string printable(std::string_view s) {
    if (is_utf8(s)) return std::string(s);
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::size_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return SIZE_MAX;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page), &bytes))
        return SIZE_MAX;
    return bytes;
}

std::size_t checked_product(const std::vector<hsize_t>& dims, const std::string& name, const std::string& context) {
    std::size_t n = 1;
    for (hsize_t d : dims)
        if (__builtin_mul_overflow(n, static_cast<std::size_t>(d), &n))
            throw std::overflow_error(context + ": " + quoted(name) + " has more elements than memory can address");
    return n;
}

std::size_t space_element_count(hid_t space, const std::string& name, const std::string& context) {
    const H5S_class_t cls = H5Sget_simple_extent_type(space);
    if (cls == H5S_NO_CLASS) throw H5::DataSpaceIException("H5Sget_simple_extent_type", "");
    if (cls == H5S_NULL) return 0;
    if (cls == H5S_SCALAR) return 1;
    const int rank = h5_check(H5Sget_simple_extent_ndims(space), "H5Sget_simple_extent_ndims");
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    h5_check(H5Sget_simple_extent_dims(space, dims.data(), nullptr), "H5Sget_simple_extent_dims");
    return checked_product(dims, name, context);
}

const char* link_kind(H5L_type_t type) {
    switch (type) {
        case H5L_TYPE_SOFT: return "a soft link";
        case H5L_TYPE_EXTERNAL: return "an external link";
        default: return "a user-defined link";
    }
}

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

// --- header attributes --------------------------------------------------------------

/// A header attribute's value as F reads it: an integer, a floating value or text.
using attribute_value = std::variant<std::int64_t, double, std::string>;

std::string attribute_name(hid_t attr) {
    const ssize_t len = h5_check(H5Aget_name(attr, 0, nullptr), "H5Aget_name");
    std::string name(static_cast<std::size_t>(len) + 1, '\0');
    h5_check(H5Aget_name(attr, name.size(), name.data()), "H5Aget_name");
    name.resize(static_cast<std::size_t>(len));
    return name;
}

std::string attribute_label(const std::string& name) { return "header attribute " + quoted(printable(name)); }

std::string read_string_attribute(hid_t attr, hid_t type, const std::string& name, const std::string& context) {
    std::string text;
    if (h5_check(H5Tis_variable_str(type), "H5Tis_variable_str") > 0) {
        char* p = nullptr;
        h5_check(H5Aread(attr, type, &p), "H5Aread");
        std::unique_ptr<char, herr_t (*)(void*)> owned(p, H5free_memory);
        if (p) text = p;
    } else {
        const std::size_t width = H5Tget_size(type);
        if (width == 0) throw H5::DataTypeIException("H5Tget_size", "");
        text = allocate_for(width, attribute_label(name), context, [&] { return std::string(width, '\0'); });
        h5_check(H5Aread(attr, type, text.data()), "H5Aread");
        text.erase(text.find_last_not_of('\0') + 1);  // npos + 1 == 0: all NULs
    }
    if (!is_utf8(text)) throw std::runtime_error(context + ": " + attribute_label(name) + " is not valid UTF-8 text");
    return text;
}

const char* class_name(H5T_class_t c) {
    switch (c) {
        case H5T_TIME: return "time";
        case H5T_BITFIELD: return "bitfield";
        case H5T_OPAQUE: return "opaque";
        case H5T_COMPOUND: return "compound";
        case H5T_REFERENCE: return "reference";
        case H5T_ENUM: return "enum";
        case H5T_VLEN: return "variable-length sequence";
        case H5T_ARRAY: return "array";
        default: return "integer";
    }
}

attribute_value read_attribute_value(hid_t attr, const std::string& name, const std::string& context) {
    // Each value is read into a single native value, so an attribute holding
    // several (an array) would be written past it: refuse it.
    h5_handle space(H5Aget_space(attr), H5Sclose, "H5Aget_space");
    const std::size_t count = space_element_count(space.get(), name, context);
    if (count != 1)
        throw std::runtime_error(context + ": " + attribute_label(name) + " holds " + std::to_string(count) +
                                 " values instead of one");
    h5_handle type(H5Aget_type(attr), H5Tclose, "H5Aget_type");
    const H5T_class_t cls = H5Tget_class(type.get());
    switch (cls) {
        case H5T_STRING: return read_string_attribute(attr, type.get(), name, context);
        case H5T_FLOAT: {
            double v = 0.0;
            h5_check(H5Aread(attr, H5T_NATIVE_DOUBLE, &v), "H5Aread");
            return v;
        }
        case H5T_NO_CLASS: throw H5::DataTypeIException("H5Tget_class", "");
        default: {
            std::int64_t v = 0;
            if (H5Aread(attr, H5T_NATIVE_INT64, &v) >= 0) return v;
            std::uint8_t byte = 0;
            if (H5Aread(attr, H5T_NATIVE_UINT8, &byte) < 0)
                throw std::runtime_error(context + ": " + attribute_label(name) + " holds a value of " +
                                         class_name(cls) + " type, which is neither a number nor text");
            return std::int64_t{byte};
        }
    }
}

std::int64_t as_integer(const attribute_value& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto d = std::get_if<double>(&v)) {
        // Truncation toward zero; values beyond int64 (and NaN) have no integer,
        // so they saturate instead of being undefined.
        if (std::isnan(*d)) return 0;
        if (*d >= 9223372036854775807.0) return INT64_MAX;
        if (*d <= -9223372036854775808.0) return INT64_MIN;
        return static_cast<std::int64_t>(*d);
    }
    return 0;
}

double as_floating(const attribute_value& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto d = std::get_if<double>(&v)) return *d;
    return 0.0;
}

bool as_flag(const attribute_value& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i != 0;
    if (auto d = std::get_if<double>(&v)) return std::trunc(*d) != 0.0;
    return false;
}

void assign_header_field(vek_header& h, const std::string& name, attribute_value v) {
    std::int64_t* integer = name == "scanspline"          ? &h.scanspline
                            : name == "nlines"            ? &h.nlines
                            : name == "scanlen"           ? &h.scanlen
                            : name == "tzero"             ? &h.tzero
                            : name == "downsample_factor" ? &h.downsample_factor
                                                          : nullptr;
    if (integer) {
        *integer = as_integer(v);
        return;
    }
    double* floating = name == "samplerate" ? &h.samplerate : name == "resolution" ? &h.resolution : nullptr;
    if (floating) {
        *floating = as_floating(v);
        return;
    }
    bool* flag = name == "interpolated" ? &h.interpolated : name == "quality" ? &h.quality : nullptr;
    if (flag) {
        *flag = as_flag(v);
        return;
    }
    std::string* text = name == "mode"                 ? &h.mode
                        : name == "transducer_in"      ? &h.transducer_in
                        : name == "transducer_through" ? &h.transducer_through
                        : name == "cellid"             ? &h.cellid
                                                       : nullptr;
    if (text) {
        if (auto s = std::get_if<std::string>(&v)) *text = std::move(*s);
        return;
    }
    std::visit([&](auto&& x) { h.extra[name] = extra_value(std::move(x)); }, std::move(v));
}

void put_scalar(H5::Group& g, const std::string& name, const H5::DataType& type, const void* value) {
    H5::Attribute a = g.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    a.write(type, value);
}

void put_int64(H5::Group& g, const std::string& name, std::int64_t v) {
    put_scalar(g, name, H5::PredType::NATIVE_INT64, &v);
}
void put_double(H5::Group& g, const std::string& name, double v) {
    put_scalar(g, name, H5::PredType::NATIVE_DOUBLE, &v);
}
void put_flag(H5::Group& g, const std::string& name, bool v) {
    const std::uint8_t byte = v ? 1 : 0;
    put_scalar(g, name, H5::PredType::NATIVE_UINT8, &byte);
}
void put_text(H5::Group& g, const std::string& name, const std::string& v) {
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    type.setCset(H5T_CSET_UTF8);
    const char* text = v.c_str();  // HDF5 stores up to the first NUL
    put_scalar(g, name, type, &text);
}

/// Variable-length strings as HDF5 hands them out; every one is released, also
/// when copying them fails.
struct vlen_texts {
    std::vector<char*> p;
    explicit vlen_texts(std::size_t n) : p(n, nullptr) {}
    ~vlen_texts() {
        for (char* q : p)
            if (q) H5free_memory(q);
    }
    vlen_texts(const vlen_texts&) = delete;
    vlen_texts& operator=(const vlen_texts&) = delete;
};

// --- replacing a file --------------------------------------------------------------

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

// --- names and errors -----------------------------------------------------------------

std::string lowercase_extension(const std::string& path) {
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

void rethrow_hdf5_error(const std::string& prefix) {
    try {
        throw;
    } catch (const H5::Exception& e) {
        std::string detail = e.getDetailMsg();
        if (detail.empty()) detail = e.getFuncName();
        if (!last_failure.empty() && detail.find(last_failure) == std::string::npos)
            detail += " (" + last_failure + ")";
        throw std::runtime_error(prefix + ": " + detail);
    }
}

hdf5_quiet::hdf5_quiet() noexcept {
    last_failure.clear();
    if (H5Eget_auto2(H5E_DEFAULT, &func_, &data_) >= 0)
        saved_ = H5Eset_auto2(H5E_DEFAULT, record_failure, nullptr) >= 0;
}

hdf5_quiet::~hdf5_quiet() {
    if (saved_) H5Eset_auto2(H5E_DEFAULT, func_, data_);
}

// --- objects of a file we read ---------------------------------------------------------

H5::H5File open_for_reading(const std::string& path, const std::string& context) {
    try {
        return H5::H5File(path, H5F_ACC_RDONLY);
    } catch (const H5::Exception&) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(context + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw std::runtime_error(context + ": not a regular file");
        if (H5Fis_hdf5(path.c_str()) == 0) throw std::runtime_error(context + ": not an HDF5 file");
        throw;
    }
}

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
    if (rank > 0) space.getSimpleExtentDims(dims.data());
    return dims;
}

std::size_t dataset_element_count(const H5::DataSet& ds, const std::string& name, const std::string& context) {
    H5::DataSpace space = ds.getSpace();
    return space_element_count(space.getId(), name, context);
}

void require_integer_dataset(const H5::DataSet& ds, const std::string& name, const std::string& context) {
    if (ds.getTypeClass() != H5T_INTEGER)
        throw std::runtime_error(context + ": " + quoted(name) + " must be an integer dataset");
}

void check_fits_in_memory(std::size_t bytes, const std::string& what, const std::string& context) {
    static const std::size_t memory = physical_memory();
    if (bytes > memory)
        throw memory_refusal(context + ": " + what + " would take " + std::to_string(bytes) +
                             " bytes of memory, more than this machine has (" + std::to_string(memory) + " bytes)");
}

namespace {

H5T_conv_ret_t refuse_out_of_range(H5T_conv_except_t kind, hid_t, hid_t, void*, void*, void* seen) {
    if (kind != H5T_CONV_EXCEPT_RANGE_HI && kind != H5T_CONV_EXCEPT_RANGE_LOW) return H5T_CONV_UNHANDLED;
    *static_cast<bool*>(seen) = true;
    return H5T_CONV_ABORT;
}

}  // namespace

void read_in_range(const H5::DataSet& ds, const H5::PredType& type, void* out, const std::string& name,
                   const char* type_name, const std::string& context) {
    bool out_of_range = false;
    H5::DSetMemXferPropList xfer;
    h5_check(H5Pset_type_conv_cb(xfer.getId(), refuse_out_of_range, &out_of_range), "H5Pset_type_conv_cb");
    try {
        ds.read(out, type, H5::DataSpace::ALL, H5::DataSpace::ALL, xfer);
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
        const std::size_t end = s.find_last_not_of('\0');
        out.emplace_back(end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1));
        check_text(i);
    }
    return out;
}

void write_string_dataset(H5::Group& loc, const std::string& name, const std::vector<std::string>& strings) {
    std::size_t width = 1;
    for (const std::string& s : strings) width = std::max(width, s.size());
    H5::StrType type(H5::PredType::C_S1, width);
    const hsize_t n = strings.size();
    H5::DataSpace space(1, &n);
    H5::DSetCreatPropList dcpl;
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

void write_vector_dataset(H5::Group& loc, const std::string& name, const H5::PredType& type, const void* values,
                          std::size_t n) {
    const hsize_t dims = n;
    H5::DataSpace space(1, &dims);
    H5::DSetCreatPropList dcpl;
    if (n > 0) {
        const hsize_t chunk = std::min<hsize_t>(n, 65536);
        dcpl.setChunk(1, &chunk);
        dcpl.setDeflate(deflate_level);
    }
    H5::DataSet ds = loc.createDataSet(name, type, space, dcpl);
    if (n > 0) ds.write(values, type);
}

vek_header read_header_attributes(const H5::Group& group, const std::string& context) {
    vek_header h;  // numbers 0, quality true, downsample_factor 1, no extra
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    h5_check(H5Oget_info3(group.getId(), &info, H5O_INFO_NUM_ATTRS), "H5Oget_info3");
#else
    H5O_info_t info;
    h5_check(H5Oget_info2(group.getId(), &info, H5O_INFO_NUM_ATTRS), "H5Oget_info2");
#endif
    // Visited by name: that index exists for every file, creation order only for some.
    for (hsize_t i = 0; i < info.num_attrs; ++i) {
        h5_handle attr(H5Aopen_by_idx(group.getId(), ".", H5_INDEX_NAME, H5_ITER_INC, i, H5P_DEFAULT, H5P_DEFAULT),
                       H5Aclose, "H5Aopen_by_idx");
        std::string name = attribute_name(attr.get());
        if (!is_utf8(name))
            throw std::runtime_error(context + ": the name of " + attribute_label(name) + " is not valid UTF-8 text");
        if (name == "headerlen" || name == "bytes_p_sample" || name == "version") continue;
        assign_header_field(h, name, read_attribute_value(attr.get(), name, context));
    }
    return h;
}

void write_header_attributes(H5::Group& group, const vek_header& h) {
    put_int64(group, "scanspline", h.scanspline);
    put_int64(group, "nlines", h.nlines);
    put_flag(group, "interpolated", h.interpolated);
    put_int64(group, "scanlen", h.scanlen);
    put_double(group, "samplerate", h.samplerate);
    put_int64(group, "tzero", h.tzero);
    put_flag(group, "quality", h.quality);
    put_double(group, "resolution", h.resolution);
    put_text(group, "mode", h.mode);
    put_text(group, "transducer_in", h.transducer_in);
    put_text(group, "transducer_through", h.transducer_through);
    put_text(group, "cellid", h.cellid);
    put_int64(group, "downsample_factor", h.downsample_factor);
    for (const auto& [key, value] : h.extra) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::int64_t>) put_int64(group, key, v);
                else if constexpr (std::is_same_v<V, double>) put_double(group, key, v);
                else if constexpr (std::is_same_v<V, bool>) put_flag(group, key, v);
                else put_text(group, key, v);
            },
            value);
    }
}

// --- replacing a file -------------------------------------------------------------------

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
        fsync_path(temporary, O_RDONLY, prefix, true);
        // A replaced file keeps its permissions, as it would when overwritten.
        struct stat st;
        if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(temporary.c_str(), st.st_mode & 07777);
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
