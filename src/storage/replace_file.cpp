// replace_file.cpp - an HDF5 file written over an existing one through a temporary.

#include "storage/replace_file.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "storage/hdf5_util.hpp"
#include "storage/temporary_file.hpp"
#include "storage/temporary_file_driver.hpp"

namespace vekbase {

void write_file_replacing(const std::string& target, const std::string& operation,
                          const std::function<void(H5::H5File& file)>& write) {
    const std::string prefix = operation + "(" + target + ")";
    hdf5_quiet quiet;
    temporary_beside temporary(target, prefix);
    try {
        {
            // The temporary's driver makes a failed write doom the file rather
            // than its close (temporary_file_driver.hpp): the close then always
            // succeeds and frees everything, and the failure is raised after it.
            const auto outcome = std::make_shared<temporary_file_outcome>();
            outcome->descriptor = temporary.descriptor();
            auto file = std::make_unique<H5::H5File>(temporary.destination(), H5F_ACC_TRUNC,
                                                     H5::FileCreatPropList::DEFAULT, temporary_file_access(outcome));
            try {
                write(*file);
                outcome->closing = true;
                file->close();
            } catch (...) {
                outcome->closing = true;
                try {
                    file->close();
                } catch (...) {
                    (void)file.release();  // a close that failed cannot be repeated: left to the library
                }
                throw;
            }
            if (outcome->error)
                throw std::runtime_error(prefix + ": cannot write the file: " + std::strerror(outcome->error));
        }
        temporary.commit();
    } catch (...) {
        rethrow_hdf5_error(prefix);
    }
}

}  // namespace vekbase
