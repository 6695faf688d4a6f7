#pragma once
/// A header record as the scalar attributes of a file's `header` group.
/// Internal to src/storage.

#include <H5Cpp.h>

#include <string>

#include "header/header.hpp"

namespace vekbase {

/// The header record from the attributes of the `header` group.  `context` names
/// the file in the message of an attribute that holds more than one value.
vek_header read_header_attributes(const H5::Group& group, const std::string& context);

/// The thirteen fields in presentation order, then `extra` in key order, each a
/// scalar attribute.
void write_header_attributes(H5::Group& group, const vek_header& header);

}  // namespace vekbase
