#pragma once

#include <cstdint>
#include <vector>

#include "interner/interner.hpp"

namespace kavix {

// A hash set of interned names with a random seed of its own per set (copies
// keep the seed). Iteration order follows the slots, so it has no defined
// order. Membership costs one mix of the name's stored hash and a probe: no
// text is hashed again. `capacity` is the number of names it holds before it
// must grow: 0, 3, 7, 14, 28, ... (buckets of 4, 8, 16, ... with 7/8 load).
class NameSet {
public:
    NameSet();

    bool contains(Name name) const {
        if (count_ == 0) return false;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = index(name) & mask;; i = (i + 1) & mask) {
            const detail::NameRecord* r = slots_[i];
            if (r == nullptr) return false;
            if (Name(r) == name) return true;
        }
    }

    // Adds the name; returns whether it was new.
    bool insert(Name name);
    void insert_all(const NameSet& other) {
        for (Name n : other) insert(n);
    }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::size_t capacity() const { return capacity_for(slots_.size()); }

    class iterator {
    public:
        using value_type = Name;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const detail::NameRecord* const* p, const detail::NameRecord* const* end)
            : p_(p), end_(end) {
            skip();
        }
        Name operator*() const { return Name(*p_); }
        iterator& operator++() {
            ++p_;
            skip();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& o) const { return p_ == o.p_; }

    private:
        void skip() {
            while (p_ != end_ && *p_ == nullptr) ++p_;
        }
        const detail::NameRecord* const* p_ = nullptr;
        const detail::NameRecord* const* end_ = nullptr;
    };
    iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
    iterator end() const {
        return {slots_.data() + slots_.size(), slots_.data() + slots_.size()};
    }

    // Equal when both hold the same names, whatever the seeds and order.
    friend bool operator==(const NameSet& a, const NameSet& b);

private:
    static std::size_t capacity_for(std::size_t buckets) {
        return buckets < 8 ? (buckets == 0 ? 0 : buckets - 1) : buckets / 8 * 7;
    }
    std::size_t index(Name name) const { return seeded_slot_hash(name.hash(), seed_); }
    void rehash(std::size_t buckets);

    std::uint64_t seed_;
    std::size_t count_ = 0;
    std::vector<const detail::NameRecord*> slots_;
};

// A fresh random seed from the operating system's random source.
std::uint64_t random_seed();

}  // namespace kavix
