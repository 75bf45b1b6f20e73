#pragma once
// The app log: one plain-text file for the whole process, and the crash hook that writes into it.
// `log_line` may be called from any thread at any time; the opening runs once on the main thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace lib {

// Appends "<date> <time> <message>\n" to the log. Before the log is opened the first 64 lines are kept with
// their times, and open_log writes them after its start line, which carries the first one's time, so that the
// times never run back; a start without a log folder keeps none. A line the log file does not take goes to
// standard error instead.
void log_line(std::string_view message);

// A line of a start that has not opened the log yet (a launch that waits for the program that writes it):
// appended to the log file as it stands, never rotated, now; open_log later goes on as usual. Whether the
// line went to standard error instead, as a line that the log file does not take does.
bool log_line_before_open(std::string_view message);

// Inside a catch block that drops a failure: logs "<where>: <what the exception says>".
void log_caught(std::string_view where);

// The setup hook's first steps: resolve and create the log folder, rotate an oversized file, set the
// path, write the start line and install the crash hook; from then on the platform layer tells its dropped
// failures to the log too. Without a home folder the run has no log.
void open_log();

// Steps of open_log: the folder it opens the log in, the rotation of an oversized or foreign file there, and
// the start line.
std::optional<std::filesystem::path> log_folder();
void rotate_log(const std::filesystem::path& folder);
std::string start_line();

// "YYYY-MM-DD HH:MM:SS" in UTC of whole seconds since the epoch; a time before the epoch counts as 0.
std::string format_log_time(int64_t seconds_since_epoch);

// What a panic carries: its place and, when it has one, its text.
struct PanicInfo {
    std::string file;
    uint32_t line = 0;
    uint32_t column = 0;
    std::optional<std::string> payload;
};

// "panic: panicked at <file>:<line>:<column>[:\n<payload>]\n<backtrace>"
std::string panic_text(const PanicInfo& info, std::string_view backtrace);

// The process-wide crash hook: logs the panic with a backtrace, then runs the hook it replaced.
void panic_hook(const PanicInfo& info);

// Takes the current hook as the previous one and installs `panic_hook`; also routes std::terminate and
// fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) through it, after which the previous
// handlers still run.
void install_panic_hook();

// An unrecoverable internal failure: runs the current hook and ends the process with status 101.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace lib
