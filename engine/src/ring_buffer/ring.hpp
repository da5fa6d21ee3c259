#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <memory>
#include <utility>

namespace kavix {

// A double-ended queue over one block of storage that wraps around, with a
// capacity that is behaviour (total_size counts it): it starts at 0, becomes
// 4 on the first insertion, doubles when full, never shrinks (clear keeps
// it), and a copy has exactly its length as capacity.
template <class T>
class Ring {
public:
    Ring() = default;
    Ring(const Ring& other) : storage_(other.len_ ? std::make_unique<T[]>(other.len_) : nullptr),
                              cap_(other.len_), len_(other.len_) {
        for (std::size_t i = 0; i < len_; ++i) storage_[i] = other[i];
    }
    Ring& operator=(const Ring& other) {
        if (this != &other) {
            Ring copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Ring(Ring&& other) noexcept
        : storage_(std::move(other.storage_)), cap_(other.cap_), head_(other.head_),
          len_(other.len_) {
        other.cap_ = other.head_ = other.len_ = 0;
    }
    Ring& operator=(Ring&& other) noexcept {
        storage_ = std::move(other.storage_);
        cap_ = other.cap_;
        head_ = other.head_;
        len_ = other.len_;
        other.cap_ = other.head_ = other.len_ = 0;
        return *this;
    }

    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    std::size_t capacity() const { return cap_; }

    T& operator[](std::size_t i) { return storage_[slot(i)]; }
    const T& operator[](std::size_t i) const { return storage_[slot(i)]; }
    // The first element sits at head_, which is always a valid slot.
    T& front() { return storage_[head_]; }
    const T& front() const { return storage_[head_]; }
    T& back() { return (*this)[len_ - 1]; }
    const T& back() const { return (*this)[len_ - 1]; }

    void push_back(const T& v) {
        if (len_ == cap_) grow();
        storage_[slot(len_)] = v;
        ++len_;
    }
    void push_front(const T& v) {
        if (len_ == cap_) grow();
        head_ = head_ == 0 ? cap_ - 1 : head_ - 1;
        storage_[head_] = v;
        ++len_;
    }
    void pop_front() {
        assert(len_ > 0);
        head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
        --len_;
        if (len_ == 0) head_ = 0;
    }
    void pop_back() {
        assert(len_ > 0);
        --len_;
        if (len_ == 0) head_ = 0;
    }
    // Removes the first n elements.
    void drop_front(std::size_t n) {
        assert(n <= len_);
        head_ = len_ == n ? 0 : slot(n);
        len_ -= n;
    }
    // Inserts at position i (0 <= i <= size), moving the shorter side.
    void insert(std::size_t i, const T& v) {
        assert(i <= len_);
        if (len_ == cap_) grow();
        if (i < len_ - i) {
            head_ = head_ == 0 ? cap_ - 1 : head_ - 1;
            ++len_;
            for (std::size_t k = 0; k < i; ++k) (*this)[k] = std::move((*this)[k + 1]);
        } else {
            ++len_;
            for (std::size_t k = len_ - 1; k > i; --k) (*this)[k] = std::move((*this)[k - 1]);
        }
        (*this)[i] = v;
    }
    // Removes the element at position i (0 <= i < size), moving the shorter side.
    void erase(std::size_t i) {
        assert(i < len_);
        if (i < len_ - 1 - i) {
            for (std::size_t k = i; k > 0; --k) (*this)[k] = std::move((*this)[k - 1]);
            pop_front();
        } else {
            for (std::size_t k = i; k + 1 < len_; ++k) (*this)[k] = std::move((*this)[k + 1]);
            pop_back();
        }
    }
    void clear() {
        len_ = 0;
        head_ = 0;
    }

    // Moves the elements, when they wrap around the end of the storage, so
    // that they follow one another from its start; see View.
    void make_contiguous() {
        if (is_contiguous()) return;
        std::rotate(storage_.get(), storage_.get() + head_, storage_.get() + cap_);
        head_ = 0;
    }
    bool is_contiguous() const { return head_ + len_ <= cap_; }

    // The elements of a contiguous ring (make_contiguous) as one array, for
    // a loop that reads many elements while it writes elsewhere: held in
    // locals, its bounds stay in registers, where the ring's own fields
    // would be loaded again after every store that may alias them, and an
    // element is found without the wrap-around. Valid while the ring is not
    // changed.
    class View {
      public:
        View() = default;
        explicit View(const Ring& ring)
            : elements_(ring.storage_.get() + ring.head_), len_(ring.len_) {
            assert(ring.is_contiguous());
        }
        std::size_t size() const { return len_; }
        const T& operator[](std::size_t i) const { return elements_[i]; }

      private:
        const T* elements_ = nullptr;
        std::size_t len_ = 0;
    };
    View view() const { return View(*this); }

    // Number of leading elements for which pred(element) holds; pred must be
    // true on a prefix and false after it (binary search).
    template <class Pred>
    std::size_t partition_point(Pred pred) const {
        std::size_t lo = 0, hi = len_;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (pred((*this)[mid])) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

private:
    std::size_t slot(std::size_t i) const {
        const std::size_t s = head_ + i;
        return s >= cap_ ? s - cap_ : s;
    }
    // Rare once a ring has grown: out of line, so that push_back stays a few
    // instructions where it is inlined.
    [[gnu::noinline]] void grow() {
        const std::size_t new_cap = cap_ == 0 ? 4 : cap_ * 2;
        auto fresh = std::make_unique<T[]>(new_cap);
        for (std::size_t i = 0; i < len_; ++i) fresh[i] = std::move((*this)[i]);
        storage_ = std::move(fresh);
        cap_ = new_cap;
        head_ = 0;
    }

    std::unique_ptr<T[]> storage_;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;
    std::size_t len_ = 0;
};

}  // namespace kavix
