#pragma once
/// What a deferred scan holds instead of its samples: something that knows how
/// many signal rows it has, can read the whole matrix once, and can read any
/// selection of rows and samples without the rest.  The scan owns this
/// interface; the file layer implements it, so the scan never sees a file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/array.hpp"
#include "common/row_selection.hpp"

namespace vekbase {

class data_source {
public:
    virtual ~data_source() = default;

    /// Row count recorded when the source was opened; never touches the file.
    virtual std::size_t rows() const noexcept = 0;
    /// Samples per row, recorded when the source was opened.
    virtual std::size_t cols() const noexcept = 0;
    /// How the source's errors begin ("operation(path)"), for messages about it.
    virtual std::string context() const = 0;

    /// The whole matrix with the extents the source has now.  On failure it
    /// throws and stays usable, so the scan that asked stays deferred.
    virtual array2d<std::int8_t> read_all() = 0;

    /// Samples [col0, col1) of the rows of `runs` (ascending and disjoint, within
    /// rows() and cols()) into `sink`, reading only the parts of the file that hold
    /// them; memory is the sink's plus a few blocks of the file.  On failure it
    /// throws and stays usable.
    virtual void read_rows(std::span<const row_run> runs, std::size_t col0, std::size_t col1,
                           const row_sink<std::int8_t>& sink) = 0;
};

}  // namespace vekbase
