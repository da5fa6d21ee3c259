#include "core/report_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kavix {
namespace {

using namespace std::string_view_literals;

// Standard error sent into a pipe while a test runs, read by a thread of its
// own so that writers never block on a full pipe.
class CapturedStderr {
public:
    CapturedStderr() {
        std::fflush(stderr);
        EXPECT_EQ(::pipe(pipe_), 0);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(pipe_[1], STDERR_FILENO);
        ::close(pipe_[1]);
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(pipe_[0], buffer, sizeof buffer)) > 0) text_.append(buffer, n);
        });
    }

    // Everything written since the capture began; standard error is itself again.
    std::string finish() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        reader_.join();
        ::close(pipe_[0]);
        return text_;
    }

private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

TEST(ReportLine, lines_written_by_many_threads_at_once_arrive_whole) {
    // Each thread writes its own line in three parts, a NUL byte in the
    // middle one, as an internal-fault report does.
    constexpr int threads = 16;
    constexpr int lines_each = 2000;
    std::vector<std::string> messages;
    for (int t = 0; t < threads; ++t) {
        messages.push_back("thread " + std::to_string(t) + std::string(1, '\0') + " failed");
    }
    CapturedStderr captured;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&messages, t] {
            for (int i = 0; i < lines_each; ++i) {
                write_report_line({"kavix: internal error: ", messages[t], "\n"});
            }
        });
    }
    for (auto& writer : writers) writer.join();
    const std::string text = captured.finish();

    std::map<std::string, int> seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) ++seen[line];
    std::map<std::string, int> expected;
    for (const auto& message : messages) expected["kavix: internal error: " + message] = lines_each;
    EXPECT_EQ(seen, expected);
}

TEST(ReportLine, follows_what_the_c_stream_still_holds_and_keeps_errno) {
    char buffer[256];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    CapturedStderr captured;
    std::fputs("held in the stream, ", stderr);
    errno = ERANGE;
    write_report_line({"then the report", "", "\n"});
    const int errno_after = errno;
    const std::string text = captured.finish();
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    EXPECT_EQ(text, "held in the stream, then the report\n");
    EXPECT_EQ(errno_after, ERANGE);
}

}  // namespace
}  // namespace kavix
