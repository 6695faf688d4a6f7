#pragma once
/// Integer sequence arguments.  They follow the binding's sequence rule (a list,
/// tuple or other sequence, each element converted by the integer rule), but a
/// 1-D buffer of integers, a NumPy array above all, is range-checked and copied
/// in one pass instead of element by element: label vectors run to millions.

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include "common/buffer.hpp"

namespace vekbase::bindings {

template <class T>
struct int_sequence {
    buffer<T> values;
};

namespace detail {

template <class T, class S>
bool copy_checked(const Py_buffer& view, buffer<T>& out) {
    const auto n = static_cast<std::size_t>(view.shape[0]);
    const Py_ssize_t stride = view.strides ? view.strides[0] : static_cast<Py_ssize_t>(sizeof(S));
    const char* base = static_cast<const char*>(view.buf);
    buffer<T> result(n, init::none);
    T* dst = result.data();
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
        S v;
        std::memcpy(&v, base + static_cast<Py_ssize_t>(i) * stride, sizeof v);
        if constexpr (std::is_signed_v<S> == std::is_signed_v<T>) {
            ok &= v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
        } else if constexpr (std::is_signed_v<S>) {  // signed source, unsigned target
            ok &= v >= 0 && static_cast<std::make_unsigned_t<S>>(v) <= std::numeric_limits<T>::max();
        } else {  // unsigned source, signed target
            ok &= v <= static_cast<std::make_unsigned_t<T>>(std::numeric_limits<T>::max());
        }
        dst[i] = static_cast<T>(v);
    }
    if (ok) out = std::move(result);
    return ok;
}

/// 1 = converted, 0 = rejected (an element out of range), -1 = not an integer buffer.
template <class T>
int load_integer_buffer(PyObject* src, buffer<T>& out) {
    if (PyBytes_CheckExact(src) || PyUnicode_CheckExact(src) || !PyObject_CheckBuffer(src)) return -1;
    Py_buffer view;
    if (PyObject_GetBuffer(src, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return -1;
    }
    int result = -1;
    const char* fmt = view.format ? view.format : "B";
    if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;  // native little-endian only
    if (view.ndim == 1 && fmt[0] != '\0' && fmt[1] == '\0') {
        const auto size = static_cast<std::size_t>(view.itemsize);
        bool ok = false;
        bool known = true;
        switch (fmt[0]) {
            case 'b': ok = copy_checked<T, std::int8_t>(view, out); break;
            case 'B': ok = copy_checked<T, std::uint8_t>(view, out); break;
            case 'h': ok = copy_checked<T, std::int16_t>(view, out); break;
            case 'H': ok = copy_checked<T, std::uint16_t>(view, out); break;
            case 'i': ok = copy_checked<T, std::int32_t>(view, out); break;
            case 'I': ok = copy_checked<T, std::uint32_t>(view, out); break;
            case 'l':
            case 'q':
                known = size == 8;
                if (known) ok = copy_checked<T, std::int64_t>(view, out);
                break;
            case 'L':
            case 'Q':
                known = size == 8;
                if (known) ok = copy_checked<T, std::uint64_t>(view, out);
                break;
            default: known = false;
        }
        if (known) result = ok ? 1 : 0;
    }
    PyBuffer_Release(&view);
    return result;
}

}  // namespace detail
}  // namespace vekbase::bindings

namespace nanobind::detail {

template <class T>
struct type_caster<vekbase::bindings::int_sequence<T>> {
    NB_TYPE_CASTER(vekbase::bindings::int_sequence<T>,
                   io_name("collections.abc.Sequence", "list") + const_name("[int]"))

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        try {
            // Array elements are not exact Python ints, so like the element rule
            // the one-pass copy belongs to the converting pass.
            if (flags & static_cast<uint32_t>(cast_flags::convert)) {
                const int loaded = vekbase::bindings::detail::load_integer_buffer<T>(src.ptr(), value.values);
                if (loaded >= 0) return loaded == 1;
            }
            list_caster<std::vector<T>, T> elements;
            if (!elements.from_python(src, flags, cleanup)) return false;
            value.values = vekbase::buffer<T>::copy_of(elements.value.data(), elements.value.size());
            return true;
        } catch (...) {
            return false;
        }
    }

    static handle from_cpp(const vekbase::bindings::int_sequence<T>&, rv_policy, cleanup_list*) noexcept {
        return handle();
    }
};

}  // namespace nanobind::detail
