#pragma once
/// Start-index arguments: None (absent), an int32 array of any shape (taken
/// element by element in C order) or a sequence of ints (each converted to
/// int32; 1-D integer arrays of other dtypes in one range-checked pass).

#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "bindings/sequences.hpp"
#include "scan/scan.hpp"

namespace vekbase::bindings {

struct starts_arg {
    start_list value;
};

namespace detail {

/// Copies a strided array of any rank into `out` in C order.
template <class T, class Array>
void flatten_c_order(const Array& a, std::vector<T>& out) {
    const std::size_t nd = a.ndim();
    std::size_t total = 1;
    for (std::size_t d = 0; d < nd; ++d) total *= a.shape(d);
    out.resize(total);
    if (total == 0) return;
    std::vector<std::size_t> index(nd, 0);
    const T* base = static_cast<const T*>(a.data());
    for (std::size_t i = 0; i < total; ++i) {
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < nd; ++d) offset += static_cast<std::int64_t>(index[d]) * a.stride(d);
        out[i] = base[offset];
        for (std::size_t d = nd; d-- > 0;) {
            if (++index[d] < a.shape(d)) break;
            index[d] = 0;
        }
    }
}

}  // namespace detail
}  // namespace vekbase::bindings

namespace nanobind::detail {

template <>
struct type_caster<vekbase::bindings::starts_arg> {
    NB_TYPE_CASTER(vekbase::bindings::starts_arg,
                   const_name("collections.abc.Sequence[int] | numpy.typing.NDArray[numpy.int32]"))

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        try {
            if (src.is_none()) {
                value.value.reset();
                return true;
            }
            // An int32 array is taken as it is, whatever its shape and strides.
            make_caster<nanobind::ndarray<const std::int32_t>> arr;
            if (arr.from_python(src, flags & ~static_cast<uint32_t>(cast_flags::convert), cleanup)) {
                std::vector<std::int32_t> v;
                vekbase::bindings::detail::flatten_c_order<std::int32_t>(arr.value, v);
                value.value = std::move(v);
                return true;
            }
            make_caster<vekbase::bindings::int_sequence<std::int32_t>> seq;
            if (!seq.from_python(src, flags, cleanup)) return false;
            const auto& b = seq.value.values;
            value.value.emplace(b.begin(), b.end());
            return true;
        } catch (...) {
            return false;
        }
    }

    static handle from_cpp(const vekbase::bindings::starts_arg&, rv_policy, cleanup_list*) noexcept {
        return handle();
    }
};

}  // namespace nanobind::detail
