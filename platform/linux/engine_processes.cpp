#include "platform/linux/engine_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace shell::engine_processes {
namespace {

// The start of /proc/<pid>/stat up to the parent's number: a name is at most 15 bytes, so this is ample.
constexpr size_t stat_head_bytes = 256;

struct Stat {
    std::string name;
    char state = 0;
    long parent = 0;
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
    return error == std::errc();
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
    }
    ::closedir(proc);
    return found;
}

}  // namespace shell::engine_processes
