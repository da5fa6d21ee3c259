#include "core/report_line.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace kavix {

void write_report_line(std::initializer_list<std::string_view> parts) noexcept {
    const int saved_errno = errno;
    std::fflush(stderr);
    std::array<iovec, 8> pieces{};
    std::size_t count = 0;
    for (std::string_view part : parts) {
        if (count == pieces.size()) break;
        if (part.empty()) continue;
        pieces[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    // A pipe or terminal may take a long line in parts; the rest follows at
    // once. Report lines are short, so this loop runs once.
    iovec* next = pieces.data();
    while (count > 0) {
        // A line of one part goes through plain write, which the kernel
        // serves a little faster than a gathering write.
        const ssize_t written = count == 1 ? ::write(STDERR_FILENO, next->iov_base, next->iov_len)
                                           : ::writev(STDERR_FILENO, next, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto done = static_cast<std::size_t>(written);
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    errno = saved_errno;
}

}  // namespace kavix
