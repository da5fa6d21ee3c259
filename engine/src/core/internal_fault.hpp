#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavix {

// The one exception type for internal faults: overflowing time arithmetic,
// unconvertible seconds, a missing variable, and the like. It stops the whole
// call chain; the Python layer maps it to its internal-error exception.
//
// A message may carry user text (a variable name) with NUL bytes in it, which
// `what()`, a C string, cuts short: `message()` is the whole text. The text
// is shared, so copying the exception cannot throw.
class InternalFault : public std::runtime_error {
public:
    explicit InternalFault(const std::string& message)
        : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}

    std::string_view message() const noexcept { return *message_; }

private:
    std::shared_ptr<const std::string> message_;
};

}  // namespace kavix
