#include "platform/linux/engine_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace shell::engine_processes {
namespace {

// The start of /proc/<pid>/stat up to the processor times (the 15th field): a name is at most 15 bytes and
// each number at most 20 digits, so this is ample.
constexpr size_t stat_head_bytes = 512;

struct Stat {
    std::string name;
    char state = 0;
    long parent = 0;
    unsigned long long work = 0;  // user and system time, in clock ticks
};

bool read_stat(const char* pid, Stat& stat) {
    std::string path = std::string("/proc/") + pid + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<char, stat_head_bytes> buffer{};
    ssize_t count = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (count <= 0) return false;
    std::string_view text(buffer.data(), static_cast<size_t>(count));
    // "pid (name) state parent ...": the name may hold blanks and parentheses, the fields follow the last ")".
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 4 >= text.size())
        return false;
    stat.name = std::string(text.substr(open + 1, close - open - 1));
    stat.state = text[close + 2];
    std::string_view rest = text.substr(close + 4);
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), stat.parent);
    if (error != std::errc()) return false;
    // After the parent: pgrp, session, tty, tpgid, flags, four fault counts, then utime and stime.
    const char* at = end;
    const char* last = rest.data() + rest.size();
    for (int skipped = 0; skipped < 9 && at < last; ++skipped) {
        while (at < last && *at == ' ') ++at;
        while (at < last && *at != ' ') ++at;
    }
    for (int field = 0; field < 2; ++field) {
        while (at < last && *at == ' ') ++at;
        unsigned long long ticks = 0;
        auto [next, bad] = std::from_chars(at, last, ticks);
        if (bad != std::errc()) return true;  // no times: the process is still counted
        stat.work += ticks;
        at = next;
    }
    return true;
}

unsigned long long ticks_per_second() {
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<unsigned long long>(ticks) : 100;
}

}  // namespace

Running running() {
    Running found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    const long self = static_cast<long>(::getpid());
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        Stat stat;
        if (!read_stat(entry->d_name, stat) || stat.parent != self || stat.state == 'Z' || stat.state == 'X') continue;
        // The system keeps 15 bytes of a name: WebKitWebProcess is "WebKitWebProces".
        if (stat.name.starts_with("WebKitWebProces") || stat.name == "bwrap") ++found.pages;
        else if (stat.name.starts_with("WebKit")) ++found.others;
        else continue;
        found.work_ms += stat.work * 1000 / ticks_per_second();
        if (stat.state == 'D') found.on_disk = true;
        found.ids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    }
    ::closedir(proc);
    return found;
}

void wait_for(const std::function<bool(const Running&)>& ended, std::chrono::steady_clock::time_point began,
              const Limits& limits, const std::function<void()>& turn) {
    // The work of each second is weighed: in one second a working process takes at least this much even
    // when it shares its core with nine others.
    constexpr auto window = std::chrono::seconds(1);
    constexpr unsigned long long working_ms = 50;
    auto worked_at = std::chrono::steady_clock::now();
    auto window_began = worked_at;
    auto window_work_ms = running().work_ms;
    for (;;) {
        const Running seen = running();
        if (ended(seen)) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - began >= limits.whole) return;
        if (seen.on_disk) worked_at = now;
        if (now - window_began >= window) {
            // A process that ended takes its time out of the sum: its end counts as work done.
            if (seen.work_ms < window_work_ms || seen.work_ms - window_work_ms >= working_ms) worked_at = now;
            window_began = now;
            window_work_ms = seen.work_ms;
        }
        if (now - worked_at >= limits.idle) return;
        turn();
    }
}

void end_all() {
    for (pid_t pid : running().ids) ::kill(pid, SIGKILL);
}

}  // namespace shell::engine_processes
