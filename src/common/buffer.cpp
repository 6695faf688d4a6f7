#include "common/buffer.hpp"

#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace vekbase::detail {
namespace {

constexpr std::size_t cache_line = 64;
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Under the address sanitizer every block comes from operator new, so that an
// access past the end of any buffer is caught, large ones included.
#if defined(VEKBASE_SANITIZE)
bool is_mapped(std::size_t) { return false; }
#else
bool is_mapped(std::size_t bytes) { return bytes >= huge_page_threshold; }
#endif

void* map_huge(std::size_t bytes) {
    const std::size_t length = round_up(bytes, huge_page);
    if (length < bytes || length > SIZE_MAX - huge_page) throw std::bad_alloc();
    // Over-map by one huge page and trim, so the block starts on a 2 MiB boundary
    // and every page of it can be backed by a huge page.
    const std::size_t span = length + huge_page;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (base + huge_page - 1) & ~(std::uintptr_t{huge_page} - 1);
    const std::size_t head = aligned - base;
    if (head) munmap(raw, head);
    if (const std::size_t tail = span - head - length) munmap(reinterpret_cast<void*>(aligned + length), tail);
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(p, length, MADV_HUGEPAGE);  // advice only: a refusal costs speed, not correctness
#endif
    return p;  // anonymous mappings are zero-filled by the kernel
}

}  // namespace

void* allocate_bytes(std::size_t bytes, bool zeroed) {
    if (bytes == 0) return nullptr;
    if (is_mapped(bytes)) return map_huge(bytes);
    void* p = ::operator new(bytes, std::align_val_t{cache_line});
    if (zeroed) std::memset(p, 0, bytes);
    return p;
}

void release_bytes(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (is_mapped(bytes))
        munmap(p, round_up(bytes, huge_page));
    else
        ::operator delete(p, std::align_val_t{cache_line});
}

}  // namespace vekbase::detail
