#pragma once

#include <stdexcept>
#include <string>

namespace kavix {

// The one exception type for internal faults: overflowing time arithmetic,
// unconvertible seconds, a missing variable, and the like. It stops the whole
// call chain; the Python layer maps it to its internal-error exception.
class InternalFault : public std::runtime_error {
public:
    explicit InternalFault(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kavix
