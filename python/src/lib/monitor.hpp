#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "binding/binding.hpp"
#include "core/robustness_interval.hpp"
#include "core/variables.hpp"
#include "interner/interner.hpp"
#include "monitor/monitor.hpp"

namespace kavix_python {

// The built monitor, one alternative per semantics in the order
// DelayedQualitative, EagerQualitative, DelayedQuantitative, Rosi.
using InnerMonitor =
    std::variant<kavix::StlMonitor<bool>, kavix::StlMonitor<bool>, kavix::StlMonitor<double>,
                 kavix::StlMonitor<kavix::RobustnessInterval>>;

// Signal-name text to interned name, for every name the monitor was fed.
// Keyed by the process's name hash, so lookups take a text view.
class SignalCache {
public:
    // The interned name of `text`: the cached one, or a new entry.
    kavix::Name intern(std::string_view text);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return static_cast<std::size_t>(kavix::name_hash(text));
        }
    };
    std::unordered_map<std::string, kavix::Name, Hash, std::equal_to<>> names_;
};

// The last few `str` objects passed as signal names, each held by a strong
// reference so that its identity cannot be reused. A hit gives the name
// without reading or hashing the text; a miss falls back to `SignalCache`.
class RecentSignalObjects {
public:
    RecentSignalObjects() = default;
    ~RecentSignalObjects();
    // Moving hands the references over; the source is left empty.
    RecentSignalObjects(RecentSignalObjects&& other) noexcept
        : entries_(std::exchange(other.entries_, {})), next_(other.next_) {}
    RecentSignalObjects& operator=(RecentSignalObjects&&) = delete;
    RecentSignalObjects(const RecentSignalObjects&) = delete;
    RecentSignalObjects& operator=(const RecentSignalObjects&) = delete;

    // The cached name of `object`, or null when it is not one of them.
    const kavix::Name* find(PyObject* object) const {
        for (const Entry& entry : entries_) {
            if (entry.object == object) return &entry.name;
        }
        return nullptr;
    }
    // Remembers `object` (an exact `str`), replacing the oldest entry.
    void remember(PyObject* object, kavix::Name name);

private:
    struct Entry {
        PyObject* object = nullptr;
        kavix::Name name;
    };
    std::array<Entry, 4> entries_{};
    std::size_t next_ = 0;
};

// The native record of the Python class `Monitor`. Bound to the thread that
// created it.
struct Monitor {
    InnerMonitor inner;
    std::string semantics_text;
    std::string algorithm_text;
    std::string interpolation_text;
    kavix::Variables variables;
    SignalCache signal_cache;
    RecentSignalObjects recent_signals;

    static constexpr const char* native_path = "kavix_python::Monitor";
    static const ClassSpec& spec();
};

}  // namespace kavix_python
