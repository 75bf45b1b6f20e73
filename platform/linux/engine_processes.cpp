#include "platform/linux/engine_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cerrno>
#include <string>
#include <string_view>

namespace shell::engine_processes {
namespace {

// The C library's declarations of these lack C linkage here: the system calls themselves.
int pidfd_open(pid_t pid, unsigned int flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int fd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0)); }

// The start of /proc/<pid>/stat up to the parent's number: a name is at most 15 bytes, so this is ample.
constexpr size_t stat_head_bytes = 128;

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
        const auto pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        // The system keeps 15 bytes of a name: WebKitWebProcess is "WebKitWebProces".
        if (stat.name.starts_with("WebKitWebProces") || stat.name == "bwrap") found.pages.push_back(pid);
        else if (stat.name.starts_with("WebKit")) found.others.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

namespace {

// Whether a socket option that is a flag is set on `fd`.
bool flag_set(int fd, int option) {
    int value = 0;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 && value != 0;
}

// The engine's socket for a launched process's number: it takes the sender's credentials with each message
// (the process proves its number by them), and it is one end of a pair that the engine made in this process,
// so its peer's credentials are this process's own. Other sockets take credentials too (a sound server's
// client socket does), but their peer is another process, and a listening socket has no peer of its own.
bool engines_number_socket(int fd) {
    if (!flag_set(fd, SO_PASSCRED) || flag_set(fd, SO_ACCEPTCONN)) return false;
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == ::getpid();
}

}  // namespace

bool launching() {
    // The engine closes its socket for a launched process's number once the number is read.
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    bool waiting = false;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
        struct stat status {};
        if (fd == ::dirfd(fds) || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
        if (engines_number_socket(fd)) {
            waiting = true;
            break;
        }
    }
    ::closedir(fds);
    return waiting;
}

namespace {

// One process waited for: its descriptor, readable once it has ended, and the loop's watch on it.
struct Watched {
    int fd = -1;
    guint source = 0;
    int* left = nullptr;
};

gboolean on_ended(gint, GIOCondition, gpointer data) {
    auto* watched = static_cast<Watched*>(data);
    watched->source = 0;
    --*watched->left;
    return G_SOURCE_REMOVE;
}

gboolean on_deadline(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// A descriptor for each of `ids` that has not ended yet; one that has no longer has its number.
std::vector<int> descriptors_of(const std::vector<pid_t>& ids) {
    std::vector<int> fds;
    for (pid_t pid : ids)
        if (int fd = pidfd_open(pid, 0); fd >= 0) fds.push_back(fd);
    return fds;
}

}  // namespace

void wait_for(const std::vector<pid_t>& ids, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& stop) {
    int left = 0;
    std::vector<Watched> watched;
    for (int fd : descriptors_of(ids)) watched.push_back({fd, 0, &left});
    for (Watched& each : watched) {
        each.source = g_unix_fd_add(each.fd, G_IO_IN, on_ended, &each);
        ++left;
    }
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool timed_out = remaining.count() <= 0;
    const guint timer = timed_out ? 0 : g_timeout_add(static_cast<guint>(remaining.count()), on_deadline, &timed_out);
    while (left > 0 && !timed_out && !stop()) g_main_context_iteration(nullptr, TRUE);
    if (timer != 0 && !timed_out) g_source_remove(timer);
    for (Watched& each : watched) {
        if (each.source != 0) g_source_remove(each.source);
        ::close(each.fd);
    }
}

void end(const std::vector<pid_t>& ids, std::chrono::steady_clock::time_point deadline) {
    // The descriptors come first: a number freed by an end in between is never another process's.
    std::vector<int> fds = descriptors_of(ids);
    std::vector<pollfd> waiting;
    for (int fd : fds)
        if (pidfd_send_signal(fd, SIGKILL) == 0) waiting.push_back({fd, POLLIN, 0});
    while (!waiting.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        std::erase_if(waiting, [](const pollfd& each) { return (each.revents & (POLLIN | POLLHUP | POLLERR)) != 0; });
    }
    for (int fd : fds) ::close(fd);
}

}  // namespace shell::engine_processes
