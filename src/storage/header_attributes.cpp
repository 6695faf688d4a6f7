// header_attributes.cpp - a header record as the scalar attributes of a group.

#include "storage/header_attributes.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

#include "storage/hdf5_util.hpp"

namespace vekbase {

namespace {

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

/// The value of a header attribute converted to its field's type: integers
/// truncated toward zero, flags true when non-zero, text only from text (other
/// kinds give the type's zero, or leave text fields alone).
void assign(std::int64_t& field, const attribute_value& v) { field = as_integer(v); }
void assign(double& field, const attribute_value& v) { field = as_floating(v); }
void assign(bool& field, const attribute_value& v) { field = as_flag(v); }
void assign(std::string& field, attribute_value& v) {
    if (auto s = std::get_if<std::string>(&v)) field = std::move(*s);
}

void assign_header_field(vek_header& h, const std::string& name, attribute_value v) {
    for (const header_field& f : header_fields)
        if (f.name == name) {
            std::visit([&](auto member) { assign(h.*member, v); }, f.member);
            return;
        }
    std::visit([&](auto&& x) { h.extra[name] = extra_value(std::move(x)); }, std::move(v));
}

void put_scalar(H5::Group& g, const std::string& name, const H5::DataType& type, const void* value) {
    H5::Attribute a = g.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    a.write(type, value);
}

/// An attribute holding one value of any of the header's types.
void put(H5::Group& g, const std::string& name, std::int64_t v) { put_scalar(g, name, H5::PredType::NATIVE_INT64, &v); }
void put(H5::Group& g, const std::string& name, double v) { put_scalar(g, name, H5::PredType::NATIVE_DOUBLE, &v); }
void put(H5::Group& g, const std::string& name, bool v) {
    const std::uint8_t byte = v ? 1 : 0;
    put_scalar(g, name, H5::PredType::NATIVE_UINT8, &byte);
}
void put(H5::Group& g, const std::string& name, const std::string& v) {
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    type.setCset(H5T_CSET_UTF8);
    const char* text = v.c_str();  // HDF5 stores up to the first NUL
    put_scalar(g, name, type, &text);
}

}  // namespace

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
    for_each_presented_field([&](const header_field& f) {
        std::visit([&](auto member) { put(group, std::string(f.name), h.*member); }, f.member);
    });
    for (const auto& [key, value] : h.extra) std::visit([&](const auto& v) { put(group, key, v); }, value);
}

}  // namespace vekbase
