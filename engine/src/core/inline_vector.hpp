#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavix {

// A vector that keeps its first N elements inside the object and moves them
// to one heap block only when it grows past N, so that the usual short lists
// of a feeding call cost no allocation. Contiguous, with the part of the
// std::vector interface the monitor output uses. A moved-from vector is empty;
// a copy holds its elements inline when they fit.
template <class T, std::size_t N>
class InlineVector {
    static_assert(N > 0, "an inline vector keeps at least one element inline");

public:
    using value_type = T;
    using size_type = std::size_t;
    using reference = T&;
    using const_reference = const T&;
    using iterator = T*;
    using const_iterator = const T*;

    InlineVector() noexcept {}
    InlineVector(std::initializer_list<T> items) { copy_construct(items.begin(), items.size()); }
    InlineVector(const InlineVector& other) { copy_construct(other.data(), other.size_); }
    InlineVector(InlineVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        take(other);
    }
    InlineVector& operator=(const InlineVector& other) {
        if (this != &other) {
            InlineVector copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    InlineVector& operator=(InlineVector&& other) noexcept(
        std::is_nothrow_move_constructible_v<T>) {
        if (this != &other) {
            clear();
            heap_.reset();
            capacity_ = N;
            take(other);
        }
        return *this;
    }
    // Destroys the elements without writing the size back: a batch's output
    // releases many vectors at once, and untouched memory needs no write-back.
    ~InlineVector() { std::destroy(begin(), end()); }

    size_type size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    size_type capacity() const noexcept { return capacity_; }
    // True while the elements live inside the object.
    bool is_inline() const noexcept { return heap_ == nullptr; }

    T* data() noexcept { return slots(); }
    const T* data() const noexcept { return slots(); }
    T& operator[](size_type i) {
        assert(i < size_);
        return data()[i];
    }
    const T& operator[](size_type i) const {
        assert(i < size_);
        return data()[i];
    }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }

    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size_; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size_; }

    // Room for `count` elements; past N the elements move to a heap block of
    // exactly that size. Never shrinks.
    void reserve(size_type count) {
        if (count > capacity_) reallocate(count);
    }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (size_ < capacity_) {
            T* made = std::construct_at(data() + size_, std::forward<Args>(args)...);
            ++size_;
            return *made;
        }
        return grow_and_emplace(std::forward<Args>(args)...);
    }

    // Replaces the elements with copies of [first, last).
    template <class ForwardIt>
    void assign(ForwardIt first, ForwardIt last) {
        clear();
        const auto count = static_cast<size_type>(std::distance(first, last));
        reserve(count);
        std::uninitialized_copy(first, last, data());
        size_ = count;
    }

    // Destroys the elements; the capacity stays.
    void clear() noexcept {
        std::destroy(begin(), end());
        size_ = 0;
    }

private:
    // Raw room for one element; an array of them holds elements back to back.
    struct Slot {
        alignas(T) std::byte bytes[sizeof(T)];
    };
    static_assert(sizeof(Slot) == sizeof(T));

    T* slots() noexcept {
        return reinterpret_cast<T*>(heap_ ? heap_.get() : inline_);
    }
    const T* slots() const noexcept {
        return reinterpret_cast<const T*>(heap_ ? heap_.get() : inline_);
    }

    // Takes `other`'s elements into this empty, inline vector and leaves
    // `other` empty and inline. A heap block changes owner; inline elements
    // are moved one by one.
    void take(InlineVector& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (other.heap_) {
            heap_ = std::move(other.heap_);
            capacity_ = other.capacity_;
            size_ = other.size_;
            other.capacity_ = N;
            other.size_ = 0;
            return;
        }
        std::uninitialized_move(other.begin(), other.end(), data());
        size_ = other.size_;
        other.clear();
    }

    // Fills this new, empty vector with copies of `count` elements from
    // `first`: inline when they fit, else in a heap block of exactly `count`.
    // The inline branch is bounded by N in plain sight, so that the compiler
    // sees the copy stays inside the inline slots of both vectors.
    void copy_construct(const T* first, size_type count) {
        if (count <= N) {
            std::uninitialized_copy_n(first, count, reinterpret_cast<T*>(inline_));
        } else {
            reallocate(count);
            std::uninitialized_copy_n(first, count, data());
        }
        size_ = count;
    }

    // Moves the elements to a heap block of `count` slots (count >= size).
    void reallocate(size_type count) {
        std::unique_ptr<Slot[]> block = std::make_unique_for_overwrite<Slot[]>(count);
        T* target = reinterpret_cast<T*>(block.get());
        relocate_into(target);
        heap_ = std::move(block);
        capacity_ = count;
    }

    // Builds the new element in a larger block before the old elements move,
    // so that an argument referring to one of them still reads it intact.
    template <class... Args>
    T& grow_and_emplace(Args&&... args) {
        const size_type count = std::max<size_type>(2 * capacity_, size_ + 1);
        std::unique_ptr<Slot[]> block = std::make_unique_for_overwrite<Slot[]>(count);
        T* target = reinterpret_cast<T*>(block.get());
        T* made = std::construct_at(target + size_, std::forward<Args>(args)...);
        try {
            relocate_into(target);
        } catch (...) {
            std::destroy_at(made);
            throw;
        }
        heap_ = std::move(block);
        capacity_ = count;
        ++size_;
        return *made;
    }

    // Moves (or, when moving may throw, copies) the elements to `target` and
    // destroys the originals. On a fault the originals stay as they were.
    void relocate_into(T* target) {
        if constexpr (std::is_nothrow_move_constructible_v<T>) {
            std::uninitialized_move(begin(), end(), target);
        } else {
            std::uninitialized_copy(begin(), end(), target);
        }
        std::destroy(begin(), end());
    }

    Slot inline_[N];
    std::unique_ptr<Slot[]> heap_;
    size_type size_ = 0;
    size_type capacity_ = N;
};

}  // namespace kavix
