#pragma once
/// Integer-list arguments such as start indices and row indices: an array of
/// the exact element type in any shape (taken element by element in C order),
/// or a sequence of ints, each converted to the element type (1-D integer arrays
/// of other dtypes in one range-checked pass).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include "bindings/sequences.hpp"
#include "scan/scan.hpp"
#include "scan/short_time.hpp"

namespace vekbase::bindings {

template <class T>
struct int_array_arg {
    std::vector<T> values;
};

/// Start indices: None makes them absent.
using starts_arg = std::optional<int_array_arg<std::int32_t>>;

inline start_list take_starts(starts_arg& a) {
    if (!a) return std::nullopt;
    return std::move(a->values);
}

/// A short-time result as the tuple of arrays the spectra methods return:
/// (freqs, time, zxx), (freqs, psd) or (freqs, time, sxx), taking over the buffers.
nanobind::tuple spectra_tuple(stft_result&& r);
nanobind::tuple spectra_tuple(welch_result&& r);
nanobind::tuple spectra_tuple(spectrogram_result&& r);

/// The downsampling mode named exactly ('decimate', 'mean', 'median' or
/// 'sample'); std::invalid_argument "Invalid mode. ..." otherwise.
downsample_mode parse_mode_strict(const std::string& mode);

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

template <class T>
struct type_caster<vekbase::bindings::int_array_arg<T>> {
    static constexpr bool is_int32 = sizeof(T) == 4;
    static constexpr auto type_name = const_name("collections.abc.Sequence[int] | numpy.typing.NDArray[numpy.") +
                                      const_name<is_int32>("int32", "int64") + const_name("]");
    NB_TYPE_CASTER(vekbase::bindings::int_array_arg<T>, type_name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        try {
            // An array of the element type is taken as it is, whatever its shape and strides.
            make_caster<nanobind::ndarray<const T>> arr;
            if (arr.from_python(src, flags & ~static_cast<uint32_t>(cast_flags::convert), cleanup)) {
                vekbase::bindings::detail::flatten_c_order<T>(arr.value, value.values);
                return true;
            }
            make_caster<vekbase::bindings::int_sequence<T>> seq;
            if (!seq.from_python(src, flags, cleanup)) return false;
            const auto& b = seq.value.values;
            value.values.assign(b.begin(), b.end());
            return true;
        } catch (...) {
            return false;
        }
    }

    static handle from_cpp(const vekbase::bindings::int_array_arg<T>&, rv_policy, cleanup_list*) noexcept {
        return handle();
    }
};

}  // namespace nanobind::detail
