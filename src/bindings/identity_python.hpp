#pragma once
/// A file's identity (storage/file_identity.hpp) as Python holds it: a tuple
/// (device, inode, generation, size, modified_ns, changed_ns), compared with ==.

#include <cstdint>
#include <tuple>

#include "storage/file_identity.hpp"

namespace vekbase::bindings {

using identity_tuple =
    std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;

inline identity_tuple as_tuple(const file_identity& i) {
    return {i.device, i.inode, i.generation, i.size, i.modified_ns, i.changed_ns};
}

inline file_identity from_tuple(const identity_tuple& t) {
    file_identity i;
    std::tie(i.device, i.inode, i.generation, i.size, i.modified_ns, i.changed_ns) = t;
    return i;
}

}  // namespace vekbase::bindings
