#pragma once

#include <initializer_list>
#include <string_view>

namespace kavix {

// Report lines on standard error: the out-of-order warning, the internal-fault
// report and the last line before the process ends for lack of memory. Threads
// of a free-threaded interpreter report at the same time, so each line goes
// out in one system call of its own, never in parts that another line can slip
// between, whatever bytes (NUL included) it holds.
//
//     write_report_line({"kavix_python: internal error: ", message, "\n"});

// Writes the parts of one line, the last ending in its newline, to file
// descriptor 2 in one system call, after what the C stream `stderr` still
// holds, so the two keep their order. Allocates nothing and leaves `errno` as
// it was; a line the stream refuses is lost, as a report has nowhere else to
// go. At most eight parts.
void write_report_line(std::initializer_list<std::string_view> parts) noexcept;

}  // namespace kavix
