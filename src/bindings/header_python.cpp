/*
 * Converts header metadata between native values and Python objects, using Python's json module
 * for nested data. Incoming lists and dicts become compact JSON text, sharing the variant's string
 * alternative with plain strings. On the way out, extra_to_python tries to decode such text, while
 * header_to_dict keeps it as stored. These functions create or inspect Python objects, so callers
 * must hold the interpreter lock.
 */
#include "bindings/header_python.hpp"

#include <stdexcept>
#include <typeinfo>
#include <variant>

#include <nanobind/stl/string.h>

namespace vekbase::bindings {

namespace nb = nanobind;

namespace {

nb::object json_module() { return nb::module_::import_("json"); }

// `str` must be a Python str. The UTF-8 buffer belongs to that object, so it is copied out;
// passing the size preserves embedded NULs.
std::string utf8(nb::handle str) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!text) throw nb::python_error();
    return std::string(text, static_cast<std::size_t>(size));
}

extra_value extra_value_from_python(nb::handle v) {
    PyObject* o = v.ptr();
    // bool is a subclass of int in Python, so this test must come first or True would be stored as
    // the integer 1.
    if (PyBool_Check(o)) return o == Py_True;
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(o, &overflow);
        // An int outside the int64 range, such as 2**63, ends here instead of being truncated.
        if (overflow != 0) throw std::bad_cast();
        // -1 is both a valid value and the API's error mark; the pending exception tells them
        // apart.
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        return static_cast<std::int64_t>(value);
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyUnicode_Check(o)) return utf8(v);
    if (PyList_Check(o) || PyDict_Check(o)) return dump_json_compact(v);
    throw std::invalid_argument("cannot convert value to JSON");
}

// The case numbers follow the order of extra_value's alternatives: int64, double, bool, string.
// `loads` may be null unless `decode_json` is set and the value is a string.
nb::object extra_value_to_python(const extra_value& value, bool decode_json, const nb::object& loads) {
    switch (value.index()) {
        case 0: return nb::int_(std::get<std::int64_t>(value));
        case 1: return nb::float_(std::get<double>(value));
        case 2: return nb::bool_(std::get<bool>(value));
        default: break;
    }
    const std::string& text = std::get<std::string>(value);
    nb::str str(text.data(), text.size());
    if (decode_json && !text.empty() && (text[0] == '[' || text[0] == '{')) {
        // Text such as "[abc" makes loads raise; the error must be cleared before the plain string
        // is returned.
        PyObject* decoded = PyObject_CallOneArg(loads.ptr(), str.ptr());
        if (decoded) return nb::steal(decoded);
        PyErr_Clear();  // not JSON after all: the text itself is the value
    }
    return str;
}

}  // namespace

std::string dump_json_compact(nb::handle obj) {
    // Sorted keys make the text independent of insertion order: {"b": 1, "a": [1, 2]} gives
    // {"a":[1,2],"b":1}.
    nb::object text = json_module().attr("dumps")(obj, nb::arg("sort_keys") = true,
                                                  nb::arg("separators") = nb::make_tuple(",", ":"));
    return utf8(text);
}

extra_map extra_from_python(nb::handle obj) {
    extra_map extra;
    if (obj.is_none()) return extra;
    if (!PyDict_Check(obj.ptr())) throw std::bad_cast();
    for (auto [key, value] : nb::borrow<nb::dict>(obj)) {
        if (!PyUnicode_Check(key.ptr())) throw std::bad_cast();
        extra.insert_or_assign(utf8(key), extra_value_from_python(value));
    }
    return extra;
}

nb::dict extra_to_python(const extra_map& extra) {
    nb::dict d;
    nb::object loads;
    for (const auto& [key, value] : extra) {
        // Fetched at the first string and reused, so a map without strings does not import json.
        if (!loads && value.index() == 3) loads = json_module().attr("loads");
        d[nb::str(key.data(), key.size())] = extra_value_to_python(value, true, loads);
    }
    return d;
}

nb::dict header_to_dict(const vek_header& h) {
    nb::dict d;
    for_each_presented_field([&](const header_field& f) {
        // `f.member` is a variant of member pointers; visiting it reads each field with its own
        // type.
        std::visit([&](auto member) { d[nb::str(f.name.data(), f.name.size())] = h.*member; }, f.member);
    });
    const nb::object no_loads;
    for (const auto& [key, value] : h.extra)
        d[nb::str(key.data(), key.size())] = extra_value_to_python(value, false, no_loads);
    return d;
}

std::string header_json_text(const vek_header& h) { return dump_json_compact(header_to_dict(h)); }

}  // namespace vekbase::bindings
