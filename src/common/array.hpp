#pragma once
/// Row-major matrices of two and three extents.  The same type serves as an
/// owning buffer (every result and every stored matrix, shared-owned so NumPy can
/// view it safely) and as a read-only view of a caller's memory (NumPy inputs).

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "common/buffer.hpp"

namespace vekbase {

template <class T>
class array2d {
public:
    array2d() noexcept = default;
    array2d(const array2d&) = default;
    array2d& operator=(const array2d&) = default;
    // A moved-from matrix is empty (0 x 0), never extents over missing storage.
    array2d(array2d&& o) noexcept
        : rows_(std::exchange(o.rows_, 0)), cols_(std::exchange(o.cols_, 0)), owned_(std::move(o.owned_)),
          view_(std::exchange(o.view_, nullptr)) {}
    array2d& operator=(array2d&& o) noexcept {
        rows_ = std::exchange(o.rows_, 0);
        cols_ = std::exchange(o.cols_, 0);
        owned_ = std::move(o.owned_);
        view_ = std::exchange(o.view_, nullptr);
        return *this;
    }

    /// An owning rows x cols matrix, zero-filled unless `how` says otherwise.
    array2d(std::size_t rows, std::size_t cols, init how = init::zero)
        : rows_(rows), cols_(cols), owned_(element_count(rows, cols), how) {}

    /// A read-only view of `rows * cols` elements at `data`, which the caller keeps alive.
    static array2d view(const T* data, std::size_t rows, std::size_t cols) {
        array2d a;
        a.rows_ = rows;
        a.cols_ = cols;
        a.view_ = data;
        element_count(rows, cols);
        return a;
    }

    static std::size_t element_count(std::size_t rows, std::size_t cols) {
        if (cols != 0 && rows > SIZE_MAX / cols)
            throw std::overflow_error("array2d: rows*cols overflows size_t");
        return rows * cols;
    }

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    std::size_t size() const noexcept { return rows_ * cols_; }
    bool owns() const noexcept { return !owned_.empty(); }

    /// The elements: the owned storage when there is any, the viewed memory otherwise.
    const T* data() const noexcept { return owned_.empty() ? view_ : owned_.data(); }
    /// Writable elements; only an owning matrix has them.
    T* mutable_data() noexcept { return owned_.data(); }

    const T* row(std::size_t r) const noexcept { return data() + r * cols_; }
    T* mutable_row(std::size_t r) noexcept { return owned_.data() + r * cols_; }

    const T& operator()(std::size_t r, std::size_t c) const noexcept { return data()[r * cols_ + c]; }
    T& operator()(std::size_t r, std::size_t c) noexcept { return owned_.data()[r * cols_ + c]; }

    buffer<T>& storage() noexcept { return owned_; }
    const buffer<T>& storage() const noexcept { return owned_; }

private:
    std::size_t rows_ = 0, cols_ = 0;
    buffer<T> owned_;
    const T* view_ = nullptr;
};

template <class T>
class array3d {
public:
    array3d() noexcept = default;
    array3d(const array3d&) = default;
    array3d& operator=(const array3d&) = default;
    array3d(array3d&& o) noexcept
        : n0_(std::exchange(o.n0_, 0)), n1_(std::exchange(o.n1_, 0)), n2_(std::exchange(o.n2_, 0)),
          owned_(std::move(o.owned_)) {}
    array3d& operator=(array3d&& o) noexcept {
        n0_ = std::exchange(o.n0_, 0);
        n1_ = std::exchange(o.n1_, 0);
        n2_ = std::exchange(o.n2_, 0);
        owned_ = std::move(o.owned_);
        return *this;
    }

    array3d(std::size_t n0, std::size_t n1, std::size_t n2, init how = init::zero)
        : n0_(n0), n1_(n1), n2_(n2), owned_(element_count(n0, n1, n2), how) {}

    static std::size_t element_count(std::size_t n0, std::size_t n1, std::size_t n2) {
        if (n1 != 0 && n0 > SIZE_MAX / n1) throw std::overflow_error("array3d overflow");
        const std::size_t n01 = n0 * n1;
        if (n2 != 0 && n01 > SIZE_MAX / n2) throw std::overflow_error("array3d overflow");
        return n01 * n2;
    }

    std::size_t extent(int axis) const noexcept { return axis == 0 ? n0_ : axis == 1 ? n1_ : n2_; }
    std::size_t size() const noexcept { return n0_ * n1_ * n2_; }

    const T* data() const noexcept { return owned_.data(); }
    T* data() noexcept { return owned_.data(); }

    const T& operator()(std::size_t i, std::size_t j, std::size_t k) const noexcept {
        return owned_.data()[(i * n1_ + j) * n2_ + k];
    }
    T& operator()(std::size_t i, std::size_t j, std::size_t k) noexcept {
        return owned_.data()[(i * n1_ + j) * n2_ + k];
    }

    buffer<T>& storage() noexcept { return owned_; }
    const buffer<T>& storage() const noexcept { return owned_; }

private:
    std::size_t n0_ = 0, n1_ = 0, n2_ = 0;
    buffer<T> owned_;
};

}  // namespace vekbase
