/*
 * Weighs a requested byte count against the machine's physical memory and throws when the request
 * is larger.
 */
#include "common/memory.hpp"

#include <unistd.h>

#include <cstdint>

namespace vekbase {

namespace {

std::size_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure; the SIZE_MAX returned then lets every request pass the check.
    if (pages <= 0 || page <= 0) return SIZE_MAX;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page), &bytes))
        return SIZE_MAX;
    return bytes;
}

}  // namespace

void check_fits_in_memory(std::size_t bytes, const std::string& what, const std::string& context) {
    // Read once, on the first call; concurrent first callers wait for that initialization.
    static const std::size_t memory = physical_memory();
    // Compares with total memory, not what is free, so an allocation can still fail after passing.
    if (bytes > memory)
        throw memory_refusal(context + ": " + what + " would take " + std::to_string(bytes) +
                             " bytes of memory, more than this machine has (" + std::to_string(memory) + " bytes)");
}

}  // namespace vekbase
