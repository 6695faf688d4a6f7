#pragma once
/// Shared-owned element storage: the memory behind every matrix and vector that
/// NumPy may view.  Ownership is shared so that a NumPy view can hold on to the
/// storage it points into: an operation that installs a new buffer in an object
/// then never frees memory a live view still reads or writes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vekbase {

namespace detail {

/// Allocates `bytes` bytes aligned to 64 bytes (zero-filled when `zeroed`).
/// Blocks of `huge_page_threshold` bytes and more are mapped from the kernel,
/// 2 MiB aligned and advised for transparent huge pages: filling a large fresh
/// buffer otherwise costs one page fault per 4 KiB.  Throws std::bad_alloc.
void* allocate_bytes(std::size_t bytes, bool zeroed);
void release_bytes(void* p, std::size_t bytes) noexcept;

inline constexpr std::size_t huge_page_threshold = std::size_t{4} << 20;

}  // namespace detail

/// Whether a new buffer's elements are zero or left as the allocator gives them.
enum class init { zero, none };

/// A contiguous run of trivially copyable elements in shared-owned storage.
/// Copying a buffer copies its elements into new storage (value semantics);
/// `storage()` hands out a shared reference to the current memory for views.
template <class T>
class buffer {
    static_assert(std::is_trivially_copyable_v<T>, "buffer holds plain elements only");

public:
    buffer() noexcept = default;

    explicit buffer(std::size_t n, init how = init::zero) : size_(n) {
        if (n == 0) return;
        if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T))
            throw std::length_error("cannot create std::vector larger than max_size()");
        const std::size_t bytes = n * sizeof(T);
        void* p = detail::allocate_bytes(bytes, how == init::zero);
        // shared_ptr releases the block itself if its control block cannot be allocated.
        mem_ = std::shared_ptr<T>(static_cast<T*>(p),
                                  [bytes](T* q) { detail::release_bytes(q, bytes); });
    }

    /// A new buffer holding a copy of `n` elements at `src`.
    static buffer copy_of(const T* src, std::size_t n) {
        buffer b(n, init::none);
        if (n) std::memcpy(b.data(), src, n * sizeof(T));
        return b;
    }

    buffer(const buffer& other) : buffer(copy_of(other.data(), other.size_)) {}
    buffer(buffer&& other) noexcept
        : mem_(std::move(other.mem_)), size_(std::exchange(other.size_, 0)) {}

    buffer& operator=(const buffer& other) {
        if (this != &other) *this = copy_of(other.data(), other.size_);
        return *this;
    }
    buffer& operator=(buffer&& other) noexcept {
        mem_ = std::move(other.mem_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    T* data() noexcept { return mem_.get(); }
    const T* data() const noexcept { return mem_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    T& operator[](std::size_t i) noexcept { return mem_.get()[i]; }
    const T& operator[](std::size_t i) const noexcept { return mem_.get()[i]; }

    T* begin() noexcept { return data(); }
    T* end() noexcept { return data() + size_; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size_; }

    /// Shared reference to the current storage; keeps it alive after this
    /// buffer has been given new storage or destroyed.
    std::shared_ptr<const void> storage() const noexcept { return mem_; }

private:
    std::shared_ptr<T> mem_;
    std::size_t size_ = 0;
};

}  // namespace vekbase
