#pragma once
/// The two ways an array leaves C++: a *fresh array* owns a newly computed buffer
/// (moved into a capsule, never copied); a *view array* points into storage inside
/// a live object and keeps both that storage and the Python owner alive.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "common/array.hpp"
#include "common/buffer.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;

template <class T>
using numpy_array = nb::ndarray<nb::numpy, T, nb::c_contig>;

namespace detail {

template <class T>
nb::capsule owning_capsule(std::unique_ptr<T> held) {
    nb::capsule cap(held.get(), [](void* p) noexcept { delete static_cast<T*>(p); });
    held.release();  // the capsule owns it from here on
    return cap;
}

struct view_owner {
    std::shared_ptr<const void> storage;
    nb::object owner;
};

// NumPy accepts a null data pointer for an empty array only inconsistently; a
// dangling but never dereferenced address is what it uses itself.
template <class T>
T* non_null(T* p) {
    static T empty_slot{};
    return p ? p : &empty_slot;
}

}  // namespace detail

/// A fresh array over `buf` (moved, not copied) with the given C-order shape.
template <class T>
numpy_array<T> fresh_array(buffer<T>&& buf, std::initializer_list<std::size_t> shape) {
    auto held = std::make_unique<buffer<T>>(std::move(buf));
    T* data = detail::non_null(held->data());
    return numpy_array<T>(data, shape, detail::owning_capsule(std::move(held)));
}

template <class T>
numpy_array<T> fresh_array(buffer<T>&& buf) {
    const std::size_t n = buf.size();
    return fresh_array(std::move(buf), {n});
}

template <class T>
numpy_array<T> fresh_array(array2d<T>&& a) {
    const std::size_t rows = a.rows(), cols = a.cols();
    return fresh_array(std::move(a.storage()), {rows, cols});
}

template <class T>
numpy_array<T> fresh_array(array3d<T>&& a) {
    const std::size_t n0 = a.extent(0), n1 = a.extent(1), n2 = a.extent(2);
    return fresh_array(std::move(a.storage()), {n0, n1, n2});
}

/// A writable view of `data` (inside `storage`) that keeps `storage` and the
/// Python object `owner` alive for as long as the array exists.
template <class T>
numpy_array<T> view_array(T* data, std::initializer_list<std::size_t> shape,
                          std::shared_ptr<const void> storage, nb::handle owner) {
    auto held = std::make_unique<detail::view_owner>(
        detail::view_owner{std::move(storage), nb::borrow(owner)});
    return numpy_array<T>(detail::non_null(data), shape, detail::owning_capsule(std::move(held)));
}

/// Read-only C-ordered float32 arguments.  With implicit conversion an array of
/// another dtype or layout is converted into a temporary (the caller's array is
/// never touched); non-array objects such as lists do not match.
using float_matrix_in = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using float_vector_in = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

/// A view of the argument's memory, valid during the call.
inline array2d<float> matrix_view(const float_matrix_in& a) {
    return array2d<float>::view(a.data(), a.shape(0), a.shape(1));
}

inline std::vector<float> vector_copy(const float_vector_in& a) {
    return std::vector<float>(a.data(), a.data() + a.shape(0));
}

}  // namespace vekbase::bindings
