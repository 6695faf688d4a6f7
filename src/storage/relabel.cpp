// relabel.cpp - a scan file written anew with other labels, its samples copied as stored.

#include "storage/relabel.hpp"

#include <H5Cpp.h>

#include <cstdint>
#include <stdexcept>

#include "storage/chunk_codec.hpp"
#include "storage/hdf5_util.hpp"
#include "storage/replace_file.hpp"
#include "storage/scan_file_parts.hpp"

namespace vekbase {

// Opens and checks the source, checks the labels against its signal count, then builds the target
// through write_file_replacing. The header and start indices come from the opened source and the
// labels from the caller. The samples are first offered to copy_matrix_stored; if it declines,
// they are decoded and written again, and the result tells which way was taken.
bool write_h5vek_labels(const std::string& source, const std::string& target, const vek_labels& labels) {
    constexpr const char* operation = "write_h5vek_labels";
    check_extension(target, {".h5vek"});
    hdf5_quiet quiet;
    open_scan_file in = open_h5vek(source, operation);
    // Checked before anything is written, so a refused label set leaves no trace.
    if (in.rows != 0 && labels.labels.size() != in.rows)
        throw std::invalid_argument(std::string(operation) + ": " + std::to_string(labels.labels.size()) +
                                    " labels for the " + std::to_string(in.rows) + " signals of " + source);
    // Runs before write_file_replacing, so labels that fail here leave the target as it was.
    labels.verify_integrity();

    const std::string context = std::string(operation) + "(" + source + ")";
    bool copied = false;
    write_file_replacing(target, operation, [&](H5::H5File& file) {
        write_scan_objects(
            file, in.header,
            [&](H5::Group& loc) {
                // A false return must leave no "data" in loc, because the fallback below creates a
                // dataset of that name in the same group.
                copied = copy_matrix_stored<std::int8_t>(in.data, loc, "data", context);
                if (copied) return;
                const array2d<std::int8_t> data = read_matrix<std::int8_t>(in.data, "data", context);
                const std::size_t rows = data.rows(), cols = data.cols();
                H5::DataSet ds = create_matrix_dataset<std::int8_t>(loc, "data", rows, cols,
                                                                    rows_per_chunk(rows, cols), deflate_level);
                write_matrix_rows(ds, data.data(), rows, cols, 0);
            },
            labels, in.starts);
    });
    return copied;
}

}  // namespace vekbase
