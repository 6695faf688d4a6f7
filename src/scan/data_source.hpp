#pragma once
/// What a deferred scan holds instead of its samples: something that knows how
/// many signal rows it has and can read the whole matrix once.  The scan owns
/// this interface; the file layer implements it, so the scan never sees a file.

#include <cstddef>
#include <cstdint>

#include "common/array.hpp"

namespace vekbase {

class data_source {
public:
    virtual ~data_source() = default;

    /// Row count recorded when the source was opened; never touches the file.
    virtual std::size_t rows() const noexcept = 0;

    /// The whole matrix with the extents the source has now.  On failure it
    /// throws and stays usable, so the scan that asked stays deferred.
    virtual array2d<std::int8_t> read_all() = 0;
};

}  // namespace vekbase
