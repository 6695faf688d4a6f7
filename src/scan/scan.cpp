#include "scan/scan.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace vekbase {

void check_matrix_matches_header(std::size_t rows, std::size_t cols, const vek_header& header) {
    // Header fields are unchecked int64s: a negative extent or a product beyond
    // int64 can never describe a matrix, and must not overflow on the way.
    std::int64_t grid = 0;
    const bool fits = header.nlines >= 0 && header.scanspline >= 0 && header.scanlen >= 0 &&
                      !__builtin_mul_overflow(header.nlines, header.scanspline, &grid);
    if (!fits || static_cast<std::uint64_t>(grid) != rows || static_cast<std::uint64_t>(header.scanlen) != cols)
        throw std::invalid_argument("Data mismatch with header.");
}

void check_per_signal(std::size_t count, std::size_t n_signals, const char* what) {
    if (count != n_signals)
        throw std::invalid_argument(std::string(what) + " has " + std::to_string(count) + " entries for " +
                                    std::to_string(n_signals) + " signals.");
}

vek_scan::vek_scan(array2d<std::int8_t> data_, vek_header header_, start_list starts_,
                   std::optional<vek_labels> labels_) {
    check_matrix_matches_header(data_.rows(), data_.cols(), header_);
    // Built before anything is moved in, so a failure leaves the arguments' owner intact.
    vek_labels l = labels_ ? std::move(*labels_) : vek_labels::create_unlabeled(data_.rows());
    data = std::move(data_);
    header = std::move(header_);
    labels = std::move(l);
    starts = std::move(starts_);
}

vek_scan::vek_scan(const vek_scan& other)
    : data((other.ensure_loaded(), other.data)),
      header(other.header),
      labels(other.labels),
      starts(other.starts),
      path(other.path) {}

vek_scan& vek_scan::operator=(const vek_scan& other) {
    if (this == &other) return *this;
    vek_scan copy(other);  // complete before anything of this scan changes
    return *this = std::move(copy);
}

vek_scan::vek_scan(vek_scan&& other) noexcept
    : data(std::move(other.data)),
      header(std::move(other.header)),
      labels(std::move(other.labels)),
      starts(std::exchange(other.starts, std::nullopt)),
      path(std::move(other.path)),
      source(std::move(other.source)) {}

vek_scan& vek_scan::operator=(vek_scan&& other) noexcept {
    if (this == &other) return *this;
    data = std::move(other.data);
    header = std::move(other.header);
    labels = std::move(other.labels);
    starts = std::exchange(other.starts, std::nullopt);
    path = std::move(other.path);
    source = std::move(other.source);
    return *this;
}

vek_scan::~vek_scan() = default;

void vek_scan::ensure_loaded() const {
    if (!source) return;
    array2d<std::int8_t> m = source->read_all();
    data = std::move(m);
    source.reset();  // closes the file
}

std::size_t vek_scan::n_signals() const noexcept { return source ? source->rows() : data.rows(); }

void vek_scan::check_grid() const {
    ensure_loaded();
    check_matrix_matches_header(data.rows(), data.cols(), header);
}

}  // namespace vekbase
