#include "platform/opener.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::opener {
namespace {

// Waits for the child's end up to the limit; a child still running then is ended with its session.
std::expected<void, std::string> wait_limited(pid_t pid, std::chrono::milliseconds limit) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd one{pidfd, POLLIN, 0};
        int ready;
        do ready = ::poll(&one, 1, static_cast<int>(limit.count()));
        while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        if (ready == 0) {
            // The child leads its own session and group: end everything it started.
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::unexpected("timeout");
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::unexpected("lost");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return std::unexpected("failed");
}

// Starts `program args...` detached: a session of its own, every standard stream on /dev/null, and none
// of the program's other descriptors (the link's socket among them). -1 when it could not start.
pid_t spawn_detached(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int failed = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return failed == 0 ? pid : -1;
}

std::expected<void, std::string> run_detached(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    pid_t pid = spawn_detached(argv);
    if (pid < 0) return std::unexpected("not_started");
    return wait_limited(pid, limit);
}

// The freedesktop file manager interface; most file managers serve it on the session bus.
bool show_items(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    bool shown = false;
    if (uri) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&items, "s", uri);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            static_cast<int>(limit.count()), nullptr, &error);
        shown = reply != nullptr;
        if (reply) g_variant_unref(reply);
        g_clear_error(&error);
        g_free(uri);
    }
    g_object_unref(bus);
    return shown;
}

class XdgOpener : public Opener {
public:
    std::expected<void, std::string> open(const std::filesystem::path& path, std::chrono::milliseconds limit) override {
        return run_detached({"xdg-open", path.string()}, limit);
    }

    std::expected<void, std::string> reveal(const std::filesystem::path& path,
                                            std::chrono::milliseconds limit) override {
        if (show_items(path, limit)) return {};
        return run_detached({"xdg-open", path.parent_path().string()}, limit);
    }
};

}  // namespace

bool open_url(const std::string& url) {
    // "--" is not understood by xdg-open, so an address that looks like an option is never handed over.
    if (url.empty() || url.front() == '-') return false;
    pid_t child = spawn_detached({"xdg-open", url});
    if (child < 0) return false;
    // The opener may wait for the application it starts; a thread of its own reaps it. Detached: it touches
    // nothing but its own copy of the process id, and the process's end takes it.
    std::thread([child] {
        pthread_setname_np(pthread_self(), "opener-wait");
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

std::shared_ptr<Opener> system_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace platform::opener
