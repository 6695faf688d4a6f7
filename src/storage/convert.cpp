#include "storage/convert.hpp"

#include <H5Cpp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "dataset/dataset.hpp"
#include "labels/labels.hpp"
#include "storage/chunk_codec.hpp"
#include "storage/dataset_file.hpp"
#include "storage/dataset_layout.hpp"
#include "storage/replace_file.hpp"
#include "storage/row_file.hpp"
#include "storage/scan_file.hpp"

namespace vekbase {

namespace {

/// What pass 1 learns about one input file.
struct cube_outline {
    std::size_t rows = 0;  ///< signal rows of its `data`
    std::size_t cols = 0;  ///< samples per signal
    std::pair<std::int32_t, std::int32_t> shape;
    double resolution = 0.0;
    double samplerate = 0.0;
    std::int64_t tzero = 0;
    file_identity identity;  ///< of the version whose labels and sizes were read
};

/// The one error of a file that is not the version the conversion started with.
[[noreturn]] void changed(const std::string& prefix, const std::string& path, const std::string& how) {
    throw file_changed(prefix + ": " + path + " changed during the conversion: " + how);
}

/// Its rows are stored under the header's grid (cube_shapes), so a file whose
/// grid does not describe its rows would shift every later cube's provenance.
void check_grid(const std::string& path, const vek_header& h, std::size_t rows) {
    std::int64_t grid = 0;
    const bool fits = h.nlines >= 0 && h.scanspline >= 0 && !__builtin_mul_overflow(h.nlines, h.scanspline, &grid);
    if (!fits || static_cast<std::uint64_t>(grid) != rows)
        throw std::invalid_argument("Data mismatch with header: " + path + " holds " + std::to_string(rows) +
                                    " signals for a grid of " + std::to_string(h.nlines) + " x " +
                                    std::to_string(h.scanspline) + ".");
}

void report(const convert_progress& progress, int pass, std::size_t done, std::size_t total) {
    if (progress) progress(pass, done, total);
}

/// Rows of X converted and written at once: whole chunks of X, about this many
/// bytes of float32 (memory is this block plus a few chunks of the inputs and
/// of the compressed output).
constexpr std::size_t block_bytes = std::size_t{32} << 20;

/// Pass 2: X filled block by block, each block of whole chunks of X gathered from
/// the inputs in order (a block may take rows from several files, a file may
/// span several blocks), converted to float32 and padded as its rows arrive, then
/// compressed and written.  Only one input file is open at a time; `progress` is
/// told after every block.
void stream_rows(const H5::DataSet& x, const std::vector<std::string>& paths, const std::vector<cube_outline>& cubes,
                 std::size_t total_rows, std::size_t width, float pad_value, const std::string& prefix,
                 const convert_progress& progress) {
    const std::size_t chunk = float_rows_per_chunk(total_rows, width);
    const std::size_t row_bytes = std::max<std::size_t>(1, width * sizeof(float));
    const std::size_t block_rows = chunk * std::max<std::size_t>(1, block_bytes / (chunk * row_bytes));
    array2d<float> block(std::min(block_rows, total_rows), width, init::none);
    report(progress, 2, 0, total_rows);

    std::size_t file = 0, file_row = 0;  // the next row to read
    std::optional<row_file> input;
    for (std::size_t start = 0; start < total_rows; start += block_rows) {
        const std::size_t n = std::min(block_rows, total_rows - start);
        for (std::size_t filled = 0; filled < n;) {
            while (cubes[file].rows == file_row) {  // done with it (or it has no rows)
                input.reset();
                ++file;
                file_row = 0;
            }
            const cube_outline& cube = cubes[file];
            if (!input) {
                input.emplace(paths[file], std::nullopt);
                // X was sized, and the labels taken, from the version pass 1 read:
                // rows of another version would not fit them, or not belong to them.
                if (input->rows() != cube.rows || input->cols() != cube.cols)
                    changed(prefix, paths[file],
                            std::to_string(cube.rows) + " x " + std::to_string(cube.cols) + " samples when sized, " +
                                std::to_string(input->rows()) + " x " + std::to_string(input->cols()) + " now");
                if (input->identity() != cube.identity)
                    changed(prefix, paths[file], "replaced or rewritten after its labels were read");
            }
            const std::size_t take = std::min(n - filled, cube.rows - file_row);
            float* const dst = block.mutable_row(filled);
            if (cube.cols == 0) {
                std::fill(dst, dst + take * width, pad_value);
            } else {
                const row_run run{file_row, take};
                row_sink<std::int8_t> sink;
                sink.deliver = [&](std::size_t first, std::size_t count, const std::int8_t* rows, std::size_t stride) {
                    float* out = dst + (first - run.first) * width;
                    for (std::size_t k = 0; k < count; ++k)
                        widen_row(rows + k * stride, cube.cols, out + k * width, width, pad_value);
                };
                input->read({&run, 1}, 0, cube.cols, sink);
            }
            filled += take;
            file_row += take;
        }
        write_matrix_rows(x, block.data(), n, width, start);
        report(progress, 2, start + n, total_rows);
    }
}

}  // namespace

void convert_h5vek_to_h5vekd(const std::vector<std::string>& input_paths, const std::string& output_path,
                             std::optional<bool> unsupervised, float pad_value, const convert_progress& progress,
                             bool with_provenance, const std::vector<file_identity>* expected) {
    check_dataset_extension(output_path, "Output path must end with .h5vekd");
    if (input_paths.empty()) throw std::invalid_argument("At least one input path is required.");
    if (expected && expected->size() != input_paths.size())
        throw std::invalid_argument("convert_h5vek_to_h5vekd: one expected version per input path");
    for (const std::string& p : input_paths)
        if (std::filesystem::path(p).extension() != ".h5vek")
            throw std::invalid_argument("Input path must be a .h5vek file: " + p);

    // Pass 1: sizes, provenance and labels.  Everything but the signal matrix is
    // read and checked exactly as the eager reader does; the matrix is read once,
    // in pass 2.
    const std::size_t n_files = input_paths.size();
    std::vector<cube_outline> cubes;
    std::vector<vek_labels> label_sets;
    cubes.reserve(n_files);
    label_sets.reserve(n_files);
    report(progress, 1, 0, n_files);
    for (std::size_t i = 0; i < n_files; ++i) {
        scan_file_outline o = read_h5vek_outline(input_paths[i]);
        if (expected && o.identity != (*expected)[i])
            changed("convert_h5vek_to_h5vekd(" + output_path + ")", input_paths[i],
                    "replaced or rewritten after it was checked");
        check_grid(input_paths[i], o.header, o.rows);
        cubes.push_back({o.rows, o.cols,
                         {static_cast<std::int32_t>(o.header.nlines), static_cast<std::int32_t>(o.header.scanspline)},
                         o.header.resolution, o.header.samplerate, o.header.tzero, o.identity});
        label_sets.push_back(std::move(o.labels));
        report(progress, 1, i + 1, n_files);
    }

    std::size_t total_rows = 0, maxlen = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> shapes;
    std::vector<double> resolutions;
    std::vector<std::int32_t> scanlens;
    cube_provenance provenance;
    for (const cube_outline& c : cubes) {
        total_rows += c.rows;
        maxlen = std::max(maxlen, c.cols);
        shapes.push_back(c.shape);
        resolutions.push_back(c.resolution);
        scanlens.push_back(static_cast<std::int32_t>(c.cols));
        provenance.samplerate.push_back(c.samplerate);
        provenance.tzero.push_back(c.tzero);
    }
    provenance.source = input_paths;

    // The labels are merged (or copied) whatever the supervision turns out to be:
    // the file carries them either way.
    std::vector<bool> labeled(n_files);
    std::vector<std::size_t> label_counts(n_files), rows(n_files);
    for (std::size_t i = 0; i < n_files; ++i) {
        labeled[i] = label_sets[i].is_labeled();
        label_counts[i] = label_sets[i].size();
        rows[i] = cubes[i].rows;
    }
    vek_labels labels = n_files == 1 ? std::move(label_sets[0]) : merge_labels(label_sets);
    label_sets.clear();
    // As a dataset built from the same scans decides it; a supervised file holds
    // one label per row of X, and the reader refuses any other count.
    const bool is_unsupervised = resolve_supervision(unsupervised, labeled, label_counts, rows);

    // Pass 2: X at its final size, filled block by block, then the rest.
    const std::string prefix = "convert_h5vek_to_h5vekd(" + output_path + ")";
    dataset_metadata meta;
    meta.labels = labels.labels.data();
    meta.n_labels = labels.labels.size();
    meta.label_names = &labels.label_names;
    meta.cube_shapes = &shapes;
    meta.cube_resolutions = &resolutions;
    meta.scanlens = &scanlens;
    meta.unsupervised = is_unsupervised;
    write_file_replacing(output_path, "convert_h5vek_to_h5vekd", [&](H5::H5File& file) {
        H5::DataSet x = create_float_matrix(file, "X", total_rows, maxlen);
        stream_rows(x, input_paths, cubes, total_rows, maxlen, pad_value, prefix, progress);
        x.close();
        write_dataset_metadata(file, meta);
        if (with_provenance) write_provenance(file, provenance, shapes.size());
    });
}

}  // namespace vekbase
