// Placeholder until the scan file reader and writer land; lets the scan's file
// entry points link.
#include "storage/scan_file.hpp"

#include <stdexcept>

namespace vekbase {

std::string lowercase_extension(const std::string&) { throw std::logic_error("scan files are not available yet"); }
scan_file_contents read_h5vek(const std::string&) { throw std::logic_error("scan files are not available yet"); }
lazy_scan_file read_h5vek_lazy(const std::string&) { throw std::logic_error("scan files are not available yet"); }
void load_scan_from_file(const std::string&, bool, vek_scan&) {
    throw std::logic_error("scan files are not available yet");
}
void write_h5vek(const std::string&, const array2d<std::int8_t>&, const vek_header&, const vek_labels&,
                 const start_list&) {
    throw std::logic_error("scan files are not available yet");
}

}  // namespace vekbase
