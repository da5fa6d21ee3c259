/*
 * Interns texts for each thread: every thread keeps its own open-addressing table of record
 * pointers, while each record lives in a malloc'd block pushed onto one process-wide atomic list
 * and is never freed here. A record's hash is SipHash-1-3 under one random key per process, so
 * copies interned on different threads hash alike and compare equal by text. Slot placement mixes
 * that stored hash with a random seed per table, so a text is hashed only once. The empty text
 * never enters a table; it maps to one shared static record.
 */
#include "interner/interner.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace kavix {

namespace detail {

const NameRecord* empty_name_record() {
    // Hashed with the same process key as any other text, so this record's hash matches name_hash
    // of an empty view.
    static const NameRecord record{name_hash({}), 0, {0}};
    return &record;
}

}  // namespace detail

namespace {

struct SipKey {
    std::uint64_t k0, k1;
};

SipKey process_key() {
    // Drawn once per process; two rd() draws fill each 64-bit word.
    static const SipKey key = [] {
        std::random_device rd;
        auto word = [&] { return (static_cast<std::uint64_t>(rd()) << 32) | rd(); };
        return SipKey{word(), word()};
    }();
    return key;
}

// Callers pass b from 13 to 32, so both shift counts stay below 64.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3.
std::uint64_t siphash13(SipKey key, const unsigned char* data, std::size_t len) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
    std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // Bytes in whole 8-byte words; for len 13, full is 8, leaving 5 tail bytes.
    const std::size_t full = len & ~std::size_t{7};
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, data + i, 8);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The last word holds len mod 256 in its top byte and the tail bytes little-endian below it:
    // for len 13, top byte 13, bytes 8 to 12 in the low five.
    std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
    for (std::size_t i = 0; i < (len & 7); ++i) {
        last |= static_cast<std::uint64_t>(data[full + i]) << (8 * i);
    }
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// The per-thread interning table: an open-addressing set of records with a
// hash key of its own. It only grows; the records outlive it.
class InternTable {
public:
    InternTable() {
        std::random_device rd;
        seed_ = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    }

    Name intern(std::string_view text) {
        if (text.empty()) return Name();
        const std::uint64_t h = name_hash(text);
        // Growing before the probe keeps the load at most 7/8, so the loop always meets an empty
        // slot: 16 slots hold at most 14 records. On the first call slots_ is empty, so this grows
        // it to 16 and the mask is valid.
        if ((count_ + 1) * 8 > slots_.size() * 7) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = seeded_slot_hash(h, seed_) & mask;; i = (i + 1) & mask) {
            const detail::NameRecord* r = slots_[i];
            if (r == nullptr) {
                r = make_record(text, h);
                slots_[i] = r;
                ++count_;
                return Name(r);
            }
            // Hash and size are checked first, so memcmp runs only on likely matches.
            if (r->hash == h && r->size == text.size() &&
                std::memcmp(r->data, text.data(), text.size()) == 0) {
                return Name(r);
            }
        }
    }

private:
    // Every record is also linked into one process-wide list, so that names
    // stay reachable (and leak checkers quiet) after their thread's table is
    // gone.
    struct Block {
        Block* next;
        detail::NameRecord record;
    };
    static inline std::atomic<Block*> all_blocks{nullptr};

    static const detail::NameRecord* make_record(std::string_view text, std::uint64_t h) {
        // One allocation holds the list link, the record header, the bytes and a trailing NUL.
        void* mem = std::malloc(offsetof(Block, record) + offsetof(detail::NameRecord, data) +
                                text.size() + 1);
        if (mem == nullptr) throw std::bad_alloc();
        auto* block = static_cast<Block*>(mem);
        detail::NameRecord* r = &block->record;
        r->hash = h;
        r->size = static_cast<std::uint32_t>(text.size());
        std::memcpy(r->data, text.data(), text.size());
        r->data[text.size()] = '\0';
        block->next = all_blocks.load(std::memory_order_relaxed);
        // On failure the exchange reloads block->next with the current head, so the retry links to
        // the latest head.
        while (!all_blocks.compare_exchange_weak(block->next, block, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
        }
        return r;
    }

    void grow() {
        // Doubles the size, starting at 16, and reinserts from stored hashes; entries are
        // distinct, so no text comparison is needed.
        std::vector<const detail::NameRecord*> old(slots_.empty() ? 16 : slots_.size() * 2,
                                                   nullptr);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const auto* r : old) {
            if (r == nullptr) continue;
            std::size_t i = seeded_slot_hash(r->hash, seed_) & mask;
            while (slots_[i] != nullptr) i = (i + 1) & mask;
            slots_[i] = r;
        }
    }

    std::uint64_t seed_ = 0;
    std::size_t count_ = 0;
    std::vector<const detail::NameRecord*> slots_;
};

}  // namespace

std::uint64_t name_hash(std::string_view text) {
    return siphash13(process_key(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
}

Name intern(std::string_view text) {
    // Each thread interns into its own table; the same text on two threads gives two records that
    // still compare equal.
    thread_local InternTable table;
    return table.intern(text);
}

}  // namespace kavix
