#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "interner/interner.hpp"

namespace kavix {

// The shared store of named reals that variable predicates read. Copies of a
// `Variables` handle share one store (reference counted); the store is freed
// with the last handle. Not thread-safe: it is used from one thread.
class Variables {
public:
    Variables();

    std::optional<double> get(std::string_view name) const;
    // Lookup by an interned name: reuses the name's stored hash.
    std::optional<double> get(Name name) const;
    void set(std::string_view name, double value);
    bool contains(std::string_view name) const;
    std::optional<double> remove(std::string_view name);
    void clear();
    bool is_empty() const;
    // Snapshots in the store's internal (unspecified) order.
    std::vector<std::pair<Name, double>> iter() const;
    std::vector<Name> names() const;

    // Whether two handles share one store.
    bool same_store(const Variables& other) const { return cell_ == other.cell_; }

private:
    struct Key {
        std::string_view text;
        std::uint64_t hash;
    };
    struct Hash {
        using is_transparent = void;
        std::uint64_t seed;
        std::size_t operator()(Name n) const { return mixed(n.hash()); }
        std::size_t operator()(const Key& k) const { return mixed(k.hash); }
        std::size_t mixed(std::uint64_t h) const { return seeded_slot_hash(h, seed); }
    };
    struct Eq {
        using is_transparent = void;
        bool operator()(Name a, Name b) const { return a == b; }
        bool operator()(const Key& a, Name b) const { return b.view() == a.text; }
        bool operator()(Name a, const Key& b) const { return a.view() == b.text; }
    };
    using Map = std::unordered_map<Name, double, Hash, Eq>;

    // The store with its borrow flag: > 0 shared borrows, -1 exclusive.
    struct Cell {
        Map map;
        int borrow = 0;
        explicit Cell(std::uint64_t seed) : map(0, Hash{seed}, Eq{}) {}
    };
    class SharedBorrow;
    class ExclusiveBorrow;

    std::shared_ptr<Cell> cell_;
};

}  // namespace kavix
