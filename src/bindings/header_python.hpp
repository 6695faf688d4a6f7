#pragma once
/// Conversions between a header's metadata and Python objects.  They call the
/// standard library's `json` module, imported at each use.

#include <string>

#include <nanobind/nanobind.h>

#include "header/header.hpp"

namespace vekbase::bindings {

/// json.dumps(obj, sort_keys=True, separators=(",", ":")) as UTF-8 text.
std::string dump_json_compact(nanobind::handle obj);

/// An `extra` map from None (empty) or a dict of str keys.
extra_map extra_from_python(nanobind::handle obj);

/// A new dict in key order; strings that start with '[' or '{' are decoded as
/// JSON when they parse, and kept as text otherwise.
nanobind::dict extra_to_python(const extra_map& extra);

/// The header as a JSON-compatible dict: the fixed fields in declaration order,
/// then the `extra` entries in key order with their stored values (no decoding).
nanobind::dict header_to_dict(const vek_header& h);

/// Compact JSON text of header_to_dict(h).
std::string header_json_text(const vek_header& h);

}  // namespace vekbase::bindings
