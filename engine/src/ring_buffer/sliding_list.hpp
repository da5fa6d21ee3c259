#pragma once

// A list that grows at its back and is dropped from its front, in one block
// of storage that does not wrap around: the front is an offset into it. A
// full block whose dropped elements are at least as many as those kept has
// them erased rather than grows, so that each element is moved at most once
// on average. An element is one indexed load away, with no wrap-around to
// work out as in a Ring, and the size is two offsets apart; the eager
// structures read their first and last elements on every step.
//
//     SlidingList<Duration> times;
//     times.push_back(t);       // at the back, mostly
//     times.drop_front(1);      // the front is forgotten
//     const Duration first = times.front();
//
// The capacity starts at 0, becomes 4 on the first insertion and doubles
// when the block is full; a copy has exactly its length as capacity.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace kavix {

template <class T>
class SlidingList {
  public:
    SlidingList() = default;
    SlidingList(const SlidingList& other)
        : storage_(other.size() > 0 ? std::make_unique<T[]>(other.size()) : nullptr),
          cap_(other.size()),
          end_(other.size()) {
        if (end_ > 0) {
            std::copy(other.storage_.get() + other.head_, other.storage_.get() + other.end_,
                      storage_.get());
        }
    }
    SlidingList& operator=(const SlidingList& other) {
        if (this != &other) {
            SlidingList copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    SlidingList(SlidingList&& other) noexcept
        : storage_(std::move(other.storage_)),
          cap_(std::exchange(other.cap_, 0)),
          head_(std::exchange(other.head_, 0)),
          end_(std::exchange(other.end_, 0)) {}
    SlidingList& operator=(SlidingList&& other) noexcept {
        storage_ = std::move(other.storage_);
        cap_ = std::exchange(other.cap_, 0);
        head_ = std::exchange(other.head_, 0);
        end_ = std::exchange(other.end_, 0);
        return *this;
    }

    std::size_t size() const { return end_ - head_; }
    bool empty() const { return end_ == head_; }
    std::size_t capacity() const { return cap_; }

    T& operator[](std::size_t i) { return storage_[head_ + i]; }
    const T& operator[](std::size_t i) const { return storage_[head_ + i]; }
    T& front() { return storage_[head_]; }
    const T& front() const { return storage_[head_]; }
    T& back() { return storage_[end_ - 1]; }
    const T& back() const { return storage_[end_ - 1]; }
    // The kept elements, for a loop that walks them; valid while the list is
    // not changed.
    const T* begin() const { return storage_.get() + head_; }
    const T* end() const { return storage_.get() + end_; }

    void push_back(const T& v) {
        if (end_ == cap_) [[unlikely]] {
            make_room();
        }
        storage_[end_++] = v;
    }

    // Inserts at position i (0 <= i <= size), moving the shorter side when
    // the front has room.
    void insert(std::size_t i, const T& v) {
        if (end_ == cap_) make_room();
        T* first = storage_.get() + head_;
        if (head_ > 0 && i < size() / 2) {
            std::move(first, first + i, first - 1);
            --head_;
        } else {
            std::move_backward(first + i, storage_.get() + end_, storage_.get() + end_ + 1);
            ++end_;
        }
        storage_[head_ + i] = v;
    }
    // Removes the element at position i (0 <= i < size), moving the shorter
    // side.
    void erase(std::size_t i) {
        T* first = storage_.get() + head_;
        if (i < size() / 2) {
            std::move_backward(first, first + i, first + i + 1);
            drop_front(1);
            return;
        }
        std::move(first + i + 1, storage_.get() + end_, first + i);
        --end_;
    }
    // Removes the first n elements (n <= size).
    void drop_front(std::size_t n) {
        head_ += n;
        if (head_ == end_) head_ = end_ = 0;
    }
    void clear() { head_ = end_ = 0; }

  private:
    // Rare once the list has grown: out of line, so that push_back stays a
    // few instructions where it is inlined.
    [[gnu::noinline]] void make_room() {
        if (head_ > 0 && head_ >= end_ - head_) {
            // The kept elements move to the start of the block.
            std::move(storage_.get() + head_, storage_.get() + end_, storage_.get());
            end_ -= head_;
            head_ = 0;
            return;
        }
        grow();
    }
    // The dropped elements stay behind.
    void grow() {
        const std::size_t new_cap = cap_ == 0 ? 4 : cap_ * 2;
        auto fresh = std::make_unique<T[]>(new_cap);
        std::move(storage_.get() + head_, storage_.get() + end_, fresh.get());
        storage_ = std::move(fresh);
        cap_ = new_cap;
        end_ -= head_;
        head_ = 0;
    }

    std::unique_ptr<T[]> storage_;
    std::size_t cap_ = 0;
    // The kept elements are [head_, end_).
    std::size_t head_ = 0;
    std::size_t end_ = 0;
};

}  // namespace kavix
