#pragma once
/// The file layer's boundary with HDF5: every library call of the scan file, the
/// dataset file and the conversion goes through these helpers (the error wrapper,
/// checked opening of the objects of a file we read, value and string datasets).
/// Internal to src/storage (the public headers there stay HDF5-free).

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/memory.hpp"
#include "storage/file_identity.hpp"

namespace vekbase {

/// Deflate level of every compressed dataset we write.
inline constexpr int deflate_level = 3;

/// The extension of `path` by std::filesystem rules, A-Z lower-cased.
std::string lowercase_extension(const std::string& path);

/// Throws std::invalid_argument "Unsupported file extension for path: <path>"
/// unless the lower-cased extension is one of `allowed` (lower case, with the dot).
void check_extension(const std::string& path, std::initializer_list<std::string_view> allowed);

/// Call inside a catch handler: an H5::Exception becomes std::runtime_error
/// "<prefix>: <detail>" (the failing function's name when the detail is empty);
/// anything else is rethrown unchanged.
[[noreturn]] void rethrow_hdf5_error(const std::string& prefix);

/// Forgets the failure hdf5_quiet recorded last: for a failing call whose failure
/// is an answer, not an error, so that it never explains a later error.
void forget_hdf5_failure() noexcept;

/// Keeps HDF5 from printing its error stack to stderr while it lives, and puts
/// back whatever printing the process had before.  Every operation of the file
/// layer holds one for its whole duration (declared before its first HDF5
/// object, so it also covers their closing).  Instead of printing, the innermost
/// description of the last failure is kept for rethrow_hdf5_error, whose
/// exception otherwise only names the failing function.
class hdf5_quiet {
public:
    hdf5_quiet() noexcept;
    ~hdf5_quiet();
    hdf5_quiet(const hdf5_quiet&) = delete;
    hdf5_quiet& operator=(const hdf5_quiet&) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
    bool saved_ = false;
};

/// For raw C API calls: throws H5::Exception naming `function` when `status` < 0.
template <class R>
R h5_check(R status, const char* function) {
    if (status < 0) throw H5::Exception(function, std::string(function) + " failed");
    return status;
}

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

// --- names and text in messages ------------------------------------------------

/// An object's name as messages show it: 'name'.
inline std::string quoted(const std::string& name) { return "'" + name + "'"; }

/// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values
/// beyond U+10FFFF): text read from a file reaches Python as str, which only
/// such text can become.
bool is_utf8(std::string_view s);

/// `s` for a message: unless it is valid UTF-8, bytes outside printable ASCII
/// become \xNN, so the message stays valid text whatever the file held.
std::string printable(std::string_view s);

// --- the types we read and write ---------------------------------------------------

template <class T>
inline constexpr bool is_stored_type = std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int32_t> ||
                                       std::is_same_v<T, std::int64_t> || std::is_same_v<T, float> ||
                                       std::is_same_v<T, double>;

/// The HDF5 memory type of T.
template <class T>
const H5::PredType& native_type() {
    static_assert(is_stored_type<T>);
    if constexpr (std::is_same_v<T, std::int8_t>) return H5::PredType::NATIVE_INT8;
    else if constexpr (std::is_same_v<T, std::int32_t>) return H5::PredType::NATIVE_INT32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return H5::PredType::NATIVE_INT64;
    else if constexpr (std::is_same_v<T, float>) return H5::PredType::NATIVE_FLOAT;
    else return H5::PredType::NATIVE_DOUBLE;
}

/// T as messages name it.
template <class T>
constexpr const char* type_name() {
    static_assert(is_stored_type<T>);
    if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, float>) return "float32";
    else return "float64";
}

// --- objects of a file we read -------------------------------------------------
// `context` is the operation and path ("read_h5vek(/a/b.h5vek)"); messages of
// refused objects start with it and name the object.

/// Opens an existing file read-only.  Where HDF5 only says that opening failed,
/// the error says why when it can tell: the file system's reason, or that the
/// file is not an HDF5 file at all.
H5::H5File open_for_reading(const std::string& path, const std::string& context);

/// The identity of the version of the file `file` has open (read by the POSIX
/// driver every reader opens with): the same for every object read through it,
/// and unlike that of a later version of the file.
file_identity identity_of(const H5::H5File& file, const std::string& context);

/// Whether `loc` has a link `name`.  Only hard links are accepted: a soft, external
/// or user-defined link is refused before anything is opened through it, since
/// it may lead into another file.
bool has_local_link(const H5::H5Location& loc, const std::string& name, const std::string& context);

/// Opens the group `name`, which must exist, be a hard link and be a group.
H5::Group open_local_group(const H5::H5Location& loc, const std::string& name, const std::string& context);

/// Opens the dataset `name`, which must exist, be a hard link and be a dataset
/// whose values lie in this file and need only HDF5's built-in filters.
H5::DataSet open_local_dataset(const H5::H5Location& loc, const std::string& name, const std::string& context);

/// Refuses a dataset that would make HDF5 read other files or load code: external
/// raw storage, a virtual layout, or a filter other than the built-in deflate,
/// shuffle, fletcher32, szip, nbit and scale-offset (checked before any read, so
/// no filter plugin is ever searched for).
void check_self_contained(const H5::DataSet& ds, const std::string& name, const std::string& context);

/// Extents of a dataset's dataspace (empty for a scalar or null dataspace).
std::vector<hsize_t> dataset_extents(const H5::DataSet& ds);

/// Number of elements of the dataspace (0 for a null one); std::overflow_error
/// when it does not fit in memory's address range.
std::size_t dataset_element_count(const H5::DataSet& ds, const std::string& name, const std::string& context);
/// The same for a raw dataspace identifier (of an attribute, say).
std::size_t space_element_count(hid_t space, const std::string& name, const std::string& context);

/// Throws unless the dataset's values are integers.
void require_integer_dataset(const H5::DataSet& ds, const std::string& name, const std::string& context);
/// Throws unless the dataset's values are numbers (integers or floating point).
void require_number_dataset(const H5::DataSet& ds, const std::string& name, const std::string& context);

/// Reads all of `ds` into `out` as `type` (named `type_name` in messages).  HDF5
/// clips a value that does not fit the memory type; here such a value is an error
/// naming the dataset, since the clipped value would be silently wrong.
void read_in_range(const H5::DataSet& ds, const H5::PredType& type, void* out, const std::string& name,
                   const char* type_name, const std::string& context);

/// The same for the elements of `file_space` selected in `ds`, into `memory_space`.
void read_in_range(const H5::DataSet& ds, const H5::PredType& type, void* out, const H5::DataSpace& memory_space,
                   const H5::DataSpace& file_space, const std::string& name, const char* type_name,
                   const std::string& context);

template <class T>
void read_in_range(const H5::DataSet& ds, T* out, const std::string& name, const std::string& context) {
    read_in_range(ds, native_type<T>(), out, name, type_name<T>(), context);
}

/// All values of a dataset of any rank, whose type class the caller has checked,
/// as the container's element type (a value that does not fit it is an error).
template <class Container>
Container read_all_values(const H5::DataSet& ds, const std::string& name, const std::string& context) {
    using T = std::remove_cvref_t<decltype(*std::declval<Container&>().data())>;
    const std::size_t n = dataset_element_count(ds, name, context);
    const std::string what = quoted(name) + " (" + std::to_string(n) + " values)";
    Container values = allocate_for(bytes_for(n, sizeof(T), what, context), what, context,
                                    [&] { return Container(n); });
    if (n != 0) read_in_range(ds, values.data(), name, context);
    return values;
}

// --- shared layouts -------------------------------------------------------------

/// All strings of a string dataset of any rank (fixed or variable length).
/// Throws std::runtime_error "expected a string dataset" for other types; `name`
/// and `context` name the dataset in the message of one too large for memory.
std::vector<std::string> read_string_dataset(const H5::DataSet& ds, const std::string& name = "strings",
                                             const std::string& context = "read_string_dataset");

/// A rank-1 fixed-length string dataset: C_S1 resized to the longest string
/// (at least 1 byte), chunk (1) and deflate when not empty, contiguous when empty.
void write_string_dataset(H5::Group& loc, const std::string& name, const std::vector<std::string>& strings);

/// A chunked rank-1 dataset of `n` values of `type` (chunk min(n, 65536), deflate)
/// holding `values`; contiguous and unwritten when n is 0.
void write_vector_dataset(H5::Group& loc, const std::string& name, const H5::PredType& type, const void* values,
                          std::size_t n);

}  // namespace vekbase
