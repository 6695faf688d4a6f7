#pragma once
/// The file layer's boundary with HDF5: every library call of the scan file, the
/// dataset file and the conversion goes through these helpers.  Internal to
/// src/storage (the public headers there stay HDF5-free).

#include <H5Cpp.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "header/header.hpp"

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

/// A std::bad_alloc (so Python sees MemoryError) whose message names the file and
/// the object whose values do not fit in memory.
class memory_refusal : public std::bad_alloc {
public:
    explicit memory_refusal(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;  // copies without throwing, as an exception must
};

/// Refuses `bytes` of memory for `what` (an object of a file, described for the
/// message) before anything is allocated when they exceed the machine's physical
/// memory: a few bytes of a file can declare extents no machine can hold, and
/// such a read could only fail after exhausting memory.
void check_fits_in_memory(std::size_t bytes, const std::string& what, const std::string& context);

/// The bytes of `count` values of `size` bytes each, for `what` (as above): a
/// count whose bytes do not fit in size_t is refused here, before the product
/// can wrap into a small number that every later check would pass.
inline std::size_t bytes_for(std::size_t count, std::size_t size, const std::string& what,
                             const std::string& context) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes))
        throw memory_refusal(context + ": " + what + " would take more bytes of memory than can be addressed");
    return bytes;
}

/// Checks `bytes` as above, then runs `allocate`; its std::bad_alloc becomes a
/// memory_refusal naming `what`.
template <class F>
auto allocate_for(std::size_t bytes, const std::string& what, const std::string& context, F&& allocate) {
    check_fits_in_memory(bytes, what, context);
    try {
        return allocate();
    } catch (const memory_refusal&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw memory_refusal(context + ": " + what + " would take " + std::to_string(bytes) +
                             " bytes of memory, which cannot be allocated");
    }
}

/// For raw C API calls: throws H5::Exception naming `function` when `status` < 0.
template <class R>
R h5_check(R status, const char* function) {
    if (status < 0) throw H5::Exception(function, std::string(function) + " failed");
    return status;
}

// --- objects of a file we read -------------------------------------------------
// `context` is the operation and path ("read_h5vek(/a/b.h5vek)"); messages of
// refused objects start with it and name the object.

/// Opens an existing file read-only.  Where HDF5 only says that opening failed,
/// the error says why when it can tell: the file system's reason, or that the
/// file is not an HDF5 file at all.
H5::H5File open_for_reading(const std::string& path, const std::string& context);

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

/// Throws unless the dataset's values are integers.
void require_integer_dataset(const H5::DataSet& ds, const std::string& name, const std::string& context);

/// Reads all of `ds` into `out` as `type` (named `type_name` in messages).  HDF5
/// clips a value that does not fit the memory type; here such a value is an error
/// naming the dataset, since the clipped value would be silently wrong.
void read_in_range(const H5::DataSet& ds, const H5::PredType& type, void* out, const std::string& name,
                   const char* type_name, const std::string& context);

// --- shared layouts -------------------------------------------------------------

/// All strings of a string dataset of any rank (fixed or variable length).
/// Throws std::runtime_error "expected a string dataset" for other types; `name`
/// and `context` name the dataset in the message of one too large for memory.
std::vector<std::string> read_string_dataset(const H5::DataSet& ds, const std::string& name = "strings",
                                             const std::string& context = "read_string_dataset");

/// A rank-1 fixed-length string dataset: C_S1 resized to the longest string
/// (at least 1 byte), chunk (1) and deflate when not empty, contiguous when empty.
void write_string_dataset(H5::Group& loc, const std::string& name, const std::vector<std::string>& strings);

/// The header record from the attributes of the `header` group.  `context` names
/// the file in the message of an attribute that holds more than one value.
vek_header read_header_attributes(const H5::Group& group, const std::string& context);

/// The thirteen fields, then `extra` in key order, each a scalar attribute.
void write_header_attributes(H5::Group& group, const vek_header& header);

/// A chunked rank-1 dataset of `n` values of `type` (chunk min(n, 65536), deflate)
/// holding `values`; contiguous and unwritten when n is 0.
void write_vector_dataset(H5::Group& loc, const std::string& name, const H5::PredType& type, const void* values,
                          std::size_t n);

// --- replacing a file -------------------------------------------------------------

/// Writes `target` through a hidden temporary in its directory, named after it
/// (".<name>.<random>.tmp"): the temporary is created as an HDF5 file that `write`
/// fills (objects it opens are closed with the file); the file is then closed,
/// fsynced, renamed over the target and the directory fsynced.  On any failure
/// the temporary is removed and the error is raised, HDF5's and the file system's
/// with the prefix "<operation>(<target>): ", so an existing target survives unchanged.
void write_file_replacing(const std::string& target, const std::string& operation,
                          const std::function<void(H5::H5File& file)>& write);

}  // namespace vekbase
