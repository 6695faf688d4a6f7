#pragma once
/// Memory a computation asks for, refused with a message before anything is
/// allocated when it cannot be had: a few bytes of a file (or one argument) can
/// ask for more than any machine holds, and such a call could only fail after
/// exhausting memory.

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

namespace vekbase {

/// A std::bad_alloc (so Python sees MemoryError) whose message names the file and
/// the object whose values do not fit in memory.
class memory_refusal : public std::bad_alloc {
public:
    explicit memory_refusal(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;  // copies without throwing, as an exception must
};

/// Refuses `bytes` of memory for `what` (an object of a file or a result,
/// described for the message; `context` names the operation) before anything is allocated when they exceed the machine's physical
/// memory: a few bytes of a file can declare extents no machine can hold, and
/// such a read could only fail after exhausting memory.
void check_fits_in_memory(std::size_t bytes, const std::string& what, const std::string& context);

/// The bytes of `count` values of `size` bytes each, for `what` (as above): a
/// count whose bytes do not fit in size_t is refused here, before the product
/// can wrap into a small number that every later check would pass.
inline std::size_t bytes_for(std::size_t count, std::size_t size, const std::string& what,
                             const std::string& context) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes))
        throw memory_refusal(context + ": " + what + " would take more bytes of memory than can be addressed");
    return bytes;
}

/// Checks `bytes` as above, then runs `allocate`; its std::bad_alloc becomes a
/// memory_refusal naming `what`.
template <class F>
auto allocate_for(std::size_t bytes, const std::string& what, const std::string& context, F&& allocate) {
    check_fits_in_memory(bytes, what, context);
    try {
        return allocate();
    } catch (const memory_refusal&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw memory_refusal(context + ": " + what + " would take " + std::to_string(bytes) +
                             " bytes of memory, which cannot be allocated");
    }
}

}  // namespace vekbase
