#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kavix {

namespace detail {

// An interned text: allocated once and never freed. `hash` is a keyed hash of
// the bytes, with one key per process, so copies interned on different
// threads hash alike.
struct NameRecord {
    std::uint64_t hash;
    std::uint32_t size;
    char data[1];  // `size` bytes follow
};

const NameRecord* empty_name_record();

}  // namespace detail

// Keyed hash of a text, the same one an interned name carries.
std::uint64_t name_hash(std::string_view text);

// Slot index of a name's stored hash in a table with its own seed: one mix,
// no rehashing of the text.
inline std::size_t seeded_slot_hash(std::uint64_t hash, std::uint64_t seed) {
    std::uint64_t h = hash ^ seed;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

// An interned name: a cheap, copyable reference to an immutable text that
// stays valid until the process ends. Compared, hashed and ordered by text.
class Name {
public:
    Name() : record_(detail::empty_name_record()) {}
    explicit Name(const detail::NameRecord* record) : record_(record) {}

    std::string_view view() const { return {record_->data, record_->size}; }
    const char* data() const { return record_->data; }
    std::size_t size() const { return record_->size; }
    std::uint64_t hash() const { return record_->hash; }
    const detail::NameRecord* record() const { return record_; }

    friend bool operator==(Name a, Name b) {
        return a.record_ == b.record_ ||
               (a.record_->hash == b.record_->hash && a.record_->size == b.record_->size &&
                std::memcmp(a.record_->data, b.record_->data, a.record_->size) == 0);
    }
    friend bool operator==(Name a, std::string_view b) { return a.view() == b; }
    friend std::strong_ordering operator<=>(Name a, Name b) { return a.view() <=> b.view(); }

private:
    const detail::NameRecord* record_;
};

// The calling thread's interned copy of `text`, created on first use.
Name intern(std::string_view text);

// The name every operator output step carries. One record serves the
// process: names compare by text, so the outputs of every thread may share
// it, and a thread-local name would cost a lookup call per output step in a
// shared library.
inline Name output_name() {
    static const Name name = intern("output");
    return name;
}

// The robustness-interval and eager modes also pass steps between operators
// that are no output of the monitor's: a step that only says where a value
// changes between two output times (where a child stops being known), and,
// in the eager mode, a step at an output time whose verdict is still to come
// or was given before. The monitor keeps only the steps named "output".
inline Name between_name() {
    static const Name name = intern("between");
    return name;
}
inline Name pending_name() {
    static const Name name = intern("pending");
    return name;
}

}  // namespace kavix
