#include "lib/log.hpp"

#include "lib/config.hpp"
#include "base/crash_signals.hpp"
#include "base/files.hpp"
#include "base/locked.hpp"
#include "platform/failures.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace lib {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_name = "murmurly.log";
constexpr std::string_view previous_log_name = "murmurly.1.log";
// A file of exactly this size stays; one byte more and it becomes the previous generation.
constexpr uintmax_t rotate_above_bytes = 1'048'576;

// What the start logs before the log's path is set: the plugins' setups run before the setup hook opens the log.
// Only the first lines are kept; the opening writes them after the start line and says how many were dropped.
constexpr size_t kept_early_lines = 64;

struct LogFile {
    std::string path;  // empty until the log is opened
    // Whole stamped lines, in the order they came, from any thread.
    std::vector<std::string> early;
    size_t early_dropped = 0;
    // The time of the first of them: the start line carries it, so that the times in the file never run back.
    int64_t early_since = 0;
    // A start without a log folder keeps nothing: no line of it will ever be written.
    bool early_closed = false;
};

std::atomic<bool> g_log_set{false};
// The same path as lock_log_file's for the signal handler, which may not allocate or lock.
char g_signal_log_path[PATH_MAX] = {};

// The log file's path and the lines kept before it was set. One lock orders every line: the opening writes its
// start line and the kept lines under it, so no line of another thread comes between.
locked::Locked<LogFile> lock_log_file() {
    static auto* mutex = new std::mutex;  // never destroyed: every thread logs until the process ends
    static auto* log = new LogFile;
    return locked::Locked<LogFile>(*mutex, *log);
}

using Hook = std::function<void(const PanicInfo&)>;
struct Hooks {
    Hook hook;      // empty: the default hook
    Hook previous;  // what panic_hook hands on to; empty: the default hook
};

locked::Locked<Hooks> lock_hooks() {
    static auto* mutex = new std::mutex;  // never destroyed: a thread may panic while the process exits
    static auto* hooks = new Hooks;
    return locked::Locked<Hooks>(*mutex, *hooks);
}

std::terminate_handler g_previous_terminate = nullptr;
// Set once a crash has been logged, so that the abort that follows a terminate is not logged twice.
std::atomic<bool> g_crash_logged{false};

struct sigaction g_previous_actions[crash_signals::count];

// Proleptic Gregorian civil date of a day count since 1970-01-01 (Howard Hinnant's algorithm), valid
// far beyond the year 9999.
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Writes `value` zero-filled to at least `width` digits; returns the new end. Signal-safe.
char* put_number(char* out, uint64_t value, int width) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = count; i < width; ++i) *out++ = '0';
    while (count > 0) *out++ = digits[--count];
    return out;
}

// Formats the stamp into `out` (at least 40 bytes) and returns its length. Signal-safe.
size_t format_stamp(char* out, int64_t seconds) {
    if (seconds < 0) seconds = 0;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    char* p = out;
    p = put_number(p, static_cast<uint64_t>(year), 4);
    *p++ = '-';
    p = put_number(p, month, 2);
    *p++ = '-';
    p = put_number(p, day, 2);
    *p++ = ' ';
    p = put_number(p, static_cast<uint64_t>(rest / 3600), 2);
    *p++ = ':';
    p = put_number(p, static_cast<uint64_t>(rest / 60 % 60), 2);
    *p++ = ':';
    p = put_number(p, static_cast<uint64_t>(rest % 60), 2);
    return static_cast<size_t>(p - out);
}

int64_t wall_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// "<date> <time> <message>\n" stamped at `seconds`.
std::string stamped_line(std::string_view message, int64_t seconds = wall_seconds()) {
    char stamp[40];
    size_t stamp_length = format_stamp(stamp, seconds);
    std::string line;
    line.reserve(stamp_length + message.size() + 2);
    line.append(stamp, stamp_length);
    line += ' ';
    line += message;
    line += '\n';
    return line;
}

// Appends whole lines to the log file at `path`. Whether the file took them; those it did not take went to
// standard error.
bool write_lines(const std::string& path, std::string_view lines) {
    // A pipe, a device, a link or a file with a second name at the log's name is no log, whenever it came
    // there: the lines go to standard error instead.
    auto file = files::open_append(path, 0666);
    int fd = file ? file->get() : -1;
    bool written = fd >= 0 && write_all(fd, lines.data(), lines.size());
    // A full or read-only disk must not swallow the reason of a failure: it goes to standard error then.
    if (!written) (void)write_all(STDERR_FILENO, lines.data(), lines.size());
    return written;
}

// A symbol line of backtrace_symbols with its C++ name demangled where it has one.
std::string demangled_frame(const char* frame) {
    std::string text(frame);
    size_t open = text.find('(');
    size_t plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
    std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || name == nullptr) return text;
    text.replace(open + 1, mangled.size(), name);
    std::free(name);
    return text;
}

std::string capture_backtrace() {
    void* frames[128];
    int count = ::backtrace(frames, 128);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string text = "stack backtrace:";
    for (int i = 0; i < count; ++i) {
        text += fmt::format("\n{:4}: ", i);
        text += symbols != nullptr ? demangled_frame(symbols[i]) : fmt::format("{}", frames[i]);
    }
    std::free(symbols);
    return text;
}

std::string place_of(const PanicInfo& info) {
    if (info.line == 0) return info.file;
    return fmt::format("{}:{}:{}", info.file, info.line, info.column);
}

// What a panic prints when no hook of ours is installed.
void default_hook(const PanicInfo& info) {
    std::string text = "thread panicked at " + place_of(info) + ":";
    if (info.payload) text += "\n" + *info.payload;
    std::cerr << text << std::endl;
}

void run_hook(const Hook& hook, const PanicInfo& info) {
    if (hook) hook(info);
    else default_hook(info);
}

void on_terminate() {
    PanicInfo info;
    info.file = "std::terminate";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            info.payload = fmt::format("uncaught exception: {}", error.what());
        } catch (...) {
            info.payload = "uncaught exception";
        }
    }
    Hook hook = lock_hooks()->hook;
    run_hook(hook, info);
    std::terminate_handler previous = g_previous_terminate;
    if (previous != nullptr) previous();
    std::abort();
}

const char* signal_name(int number) {
    switch (number) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// Runs on the crashing thread in signal context: only open, write, close and backtrace_symbols_fd.
void on_fatal_signal(int number) {
    if (!g_crash_logged.exchange(true) && g_log_set.load(std::memory_order_acquire)) {
        // As files::open_append does, with calls a signal handler may make: only a regular file of its own,
        // with no second name.
        int fd = ::open(g_signal_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
                        0666);
        struct stat status {};
        if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink > 1)) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            char head[160];
            size_t length = format_stamp(head, wall_seconds());
            const char* words[] = {" panic: panicked at signal ", signal_name(number), "\nstack backtrace:\n"};
            for (const char* word : words) {
                size_t size = std::strlen(word);
                std::memcpy(head + length, word, size);
                length += size;
            }
            write_all(fd, head, length);
            void* frames[128];
            int count = ::backtrace(frames, 128);
            ::backtrace_symbols_fd(frames, count, fd);
            ::close(fd);
        }
    }
    for (size_t i = 0; i < crash_signals::count; ++i) {
        if (crash_signals::signals[i] == number) ::sigaction(number, &g_previous_actions[i], nullptr);
    }
    ::raise(number);
}

void install_signal_handlers() { crash_signals::handle(on_fatal_signal, g_previous_actions); }

}  // namespace

std::string format_log_time(int64_t seconds_since_epoch) {
    char text[40];
    return std::string(text, format_stamp(text, seconds_since_epoch));
}

void log_line(std::string_view message) {
    auto log = lock_log_file();
    // Stamped under the lock, so that the times in the file go in its order.
    std::string line = stamped_line(message);
    if (!log->path.empty()) {
        write_lines(log->path, line);
        return;
    }
    if (log->early_closed) return;
    if (log->early.empty() && log->early_dropped == 0) log->early_since = wall_seconds();
    if (log->early.size() < kept_early_lines) log->early.push_back(std::move(line));
    else ++log->early_dropped;
}

std::optional<fs::path> log_folder() {
    fs::path home = platform::paths::home_folder();
    if (home.empty()) return std::nullopt;
    return platform::paths::app_log_folder(home, std::string(bundle_identifier));
}

void rotate_log(const fs::path& folder) {
    std::error_code error;
    const fs::path log = folder / log_name;
    struct stat status {};
    if (::lstat(log.c_str(), &status) != 0) return;
    // A pipe, a device, a link or a folder at the log's name is put aside as an old log is, so that this
    // run's log is a file of its own again; so is a file with a second name (a hard link), whose other name
    // is another file that the log's lines would be appended to.
    const bool own = S_ISREG(status.st_mode) && status.st_nlink == 1;
    if (!own || static_cast<uintmax_t>(status.st_size) > rotate_above_bytes)
        fs::rename(log, folder / previous_log_name, error);
    // Where it cannot be put aside (a folder stands at the previous log's name), a log that is no file of its
    // own loses its name instead: the other file keeps what it holds. A folder at the log's name stays.
    if (error && !own) ::unlink(log.c_str());
}

namespace {

// Points the log at `file`; with the lock held.
void aim_at(LogFile& log, const fs::path& file) {
    log.path = file.string();
    std::strncpy(g_signal_log_path, log.path.c_str(), sizeof g_signal_log_path - 1);
    g_log_set.store(true, std::memory_order_release);
}

}  // namespace

std::string start_line() {
    platform::system::OsRelease release = platform::system::os_release();
    return fmt::format("start {} {} on {} {}", product_name, product_version, release.id, release.version_id);
}

namespace {

// The log's file in the log folder, which is made when missing. Nothing without a log folder.
std::optional<fs::path> log_file() {
    std::optional<fs::path> folder = log_folder();
    if (!folder) return std::nullopt;
    std::error_code ignored;
    fs::create_directories(*folder, ignored);
    return *folder / log_name;
}

}  // namespace

void open_log() {
    std::optional<fs::path> file = log_file();
    if (!file) {
        auto log = lock_log_file();
        log->early = {};
        log->early_dropped = 0;
        log->early_closed = true;
        return;
    }
    // An old or foreign file at the log's name goes aside first.
    rotate_log(file->parent_path());
    const std::string start = start_line();
    {
        auto log = lock_log_file();
        // The start began with its first kept line: the start line goes first in the file and in time.
        const int64_t now = wall_seconds();
        std::string lines = stamped_line(start, log->early.empty() ? now : std::min(now, log->early_since));
        for (const std::string& line : log->early) lines += line;
        if (log->early_dropped > 0)
            lines += stamped_line(fmt::format("lines of the start dropped before the log opened: {} past the first {}",
                                              log->early_dropped, kept_early_lines));
        log->early = {};
        log->early_dropped = 0;
        aim_at(*log, *file);
        write_lines(log->path, lines);
    }
    install_panic_hook();
    platform::failures::set_sink(&log_line);
}

bool log_line_before_open(std::string_view message) {
    // Only the main thread opens the log, and this is it: the answer holds until the line is written.
    if (g_log_set.load(std::memory_order_acquire)) {
        auto log = lock_log_file();
        return !write_lines(log->path, stamped_line(message));
    }
    // Straight to the file as it stands, never rotated; the lines kept for the opening stay kept.
    std::optional<fs::path> file = log_file();
    return file && !write_lines(file->string(), stamped_line(message));
}

void log_caught(std::string_view where) { log_line(fmt::format("{}: {}", where, platform::failures::current_text())); }

std::string panic_text(const PanicInfo& info, std::string_view backtrace) {
    std::string description = "panicked at " + place_of(info);
    if (info.payload) description += ":\n" + *info.payload;
    return fmt::format("panic: {}\n{}", description, backtrace);
}

void panic_hook(const PanicInfo& info) {
    g_crash_logged.store(true);
    log_line(panic_text(info, capture_backtrace()));
    Hook previous = lock_hooks()->previous;
    run_hook(previous, info);
}

void install_panic_hook() {
    {
        auto hooks = lock_hooks();
        // Installing twice would make the hook its own predecessor.
        static bool installed = false;
        if (installed) return;
        installed = true;
        hooks->previous = hooks->hook;
        hooks->hook = panic_hook;
    }
    static std::once_flag process_handlers;
    std::call_once(process_handlers, [] {
        g_previous_terminate = std::set_terminate(on_terminate);
        install_signal_handlers();
    });
}

void panic(std::string_view message, std::source_location where) {
    PanicInfo info{where.file_name(), where.line(), where.column(), std::string(message)};
    Hook hook = lock_hooks()->hook;
    run_hook(hook, info);
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace lib
