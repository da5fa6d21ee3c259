/*
 * Implements the shared variable store. Each operation takes a shared or exclusive borrow on the
 * store's cell for its whole duration and releases it on return or on unwinding. Lookups by text
 * hash the text and search with a Key, so nothing is interned just to read. Only set interns, and
 * only for a name not yet present.
 */
#include "core/variables.hpp"

#include "core/internal_fault.hpp"
#include "core/name_set.hpp"

namespace kavix {

// The borrow flag only guards an invariant: no operation runs other code while
// it holds a borrow, so a conflict would be a fault of ours.
class Variables::SharedBorrow {
public:
    // A negative count means an exclusive borrow is held, while shared borrows add up.
    explicit SharedBorrow(Cell& cell) : cell_(cell) {
        if (cell_.borrow < 0) throw InternalFault("already mutably borrowed");
        ++cell_.borrow;
    }
    ~SharedBorrow() { --cell_.borrow; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    Cell& cell_;
};

class Variables::ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(Cell& cell) : cell_(cell) {
        // Any borrow held, shared or exclusive, blocks this one.
        if (cell_.borrow != 0) throw InternalFault("already borrowed");
        cell_.borrow = -1;
    }
    ~ExclusiveBorrow() { cell_.borrow = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    Cell& cell_;
};

// Each store gets its own hash seed, which is mixed into every slot hash.
Variables::Variables() : cell_(std::make_shared<Cell>(random_seed())) {}

std::optional<double> Variables::get(std::string_view name) const {
    SharedBorrow borrow(*cell_);
    // The Key carries the text and its name hash, and the transparent Hash and Eq match it against
    // stored Names.
    auto it = cell_->map.find(Key{name, name_hash(name)});
    if (it == cell_->map.end()) return std::nullopt;
    return it->second;
}

std::optional<double> Variables::get(Name name) const {
    SharedBorrow borrow(*cell_);
    auto it = cell_->map.find(name);
    if (it == cell_->map.end()) return std::nullopt;
    return it->second;
}

void Variables::set(std::string_view name, double value) {
    ExclusiveBorrow borrow(*cell_);
    const Key key{name, name_hash(name)};
    // Searching first means an existing name takes the new value without being interned again.
    auto it = cell_->map.find(key);
    if (it != cell_->map.end()) {
        it->second = value;
        return;
    }
    cell_->map.emplace(intern(name), value);
}

bool Variables::contains(std::string_view name) const {
    SharedBorrow borrow(*cell_);
    return cell_->map.find(Key{name, name_hash(name)}) != cell_->map.end();
}

std::optional<double> Variables::remove(std::string_view name) {
    ExclusiveBorrow borrow(*cell_);
    auto it = cell_->map.find(Key{name, name_hash(name)});
    if (it == cell_->map.end()) return std::nullopt;
    const double value = it->second;
    // The value is copied out before erase invalidates the entry.
    cell_->map.erase(it);
    return value;
}

void Variables::clear() {
    ExclusiveBorrow borrow(*cell_);
    cell_->map.clear();
}

bool Variables::is_empty() const {
    SharedBorrow borrow(*cell_);
    return cell_->map.empty();
}

std::vector<std::pair<Name, double>> Variables::iter() const {
    SharedBorrow borrow(*cell_);
    // The entries are copied, so the snapshot stays valid after the borrow ends and the store
    // changes.
    return {cell_->map.begin(), cell_->map.end()};
}

std::vector<Name> Variables::names() const {
    SharedBorrow borrow(*cell_);
    std::vector<Name> out;
    out.reserve(cell_->map.size());
    for (const auto& entry : cell_->map) out.push_back(entry.first);
    return out;
}

}  // namespace kavix
