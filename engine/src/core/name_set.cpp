/*
 * Grows and compares the open-addressing name sets. insert probes linearly from the seeded index
 * to a free slot, and first rehashes when one more name would pass the capacity. Bucket counts
 * stay powers of two, so masking wraps the probe.
 */
#include "core/name_set.hpp"

#include <random>

namespace kavix {

std::uint64_t random_seed() {
    std::random_device rd;
    // Two draws fill the high and low 32 bits.
    return (static_cast<std::uint64_t>(rd()) << 32) | rd();
}

NameSet::NameSet() : seed_(random_seed()) {}

bool NameSet::insert(Name name) {
    if (contains(name)) return false;
    if (count_ + 1 > capacity()) {
        const std::size_t wanted = count_ + 1;
        // Holding 14 names in 16 buckets, a 15th tries 16 buckets (capacity 14), then 32 (capacity
        // 28).
        std::size_t buckets = wanted < 4 ? 4 : wanted < 8 ? 8 : 16;
        while (capacity_for(buckets) < wanted) buckets *= 2;
        rehash(buckets);
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = index(name) & mask;
    while (slots_[i] != nullptr) i = (i + 1) & mask;
    slots_[i] = name.record();
    ++count_;
    return true;
}

void NameSet::rehash(std::size_t buckets) {
    std::vector<const detail::NameRecord*> old(buckets, nullptr);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    // Old entries are distinct, so each is placed without a membership check.
    for (const auto* r : old) {
        if (r == nullptr) continue;
        std::size_t i = index(Name(r)) & mask;
        while (slots_[i] != nullptr) i = (i + 1) & mask;
        slots_[i] = r;
    }
}

bool operator==(const NameSet& a, const NameSet& b) {
    // Equal sizes and no duplicates make one-sided containment enough.
    if (a.size() != b.size()) return false;
    for (Name n : a) {
        if (!b.contains(n)) return false;
    }
    return true;
}

}  // namespace kavix
