#include "platform/keep_awake.hpp"

#include "platform/failures.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::keep_awake {
namespace {

// systemd-inhibit holds the lock while its command runs; `tail --pid` is that command and ends with the
// watched process. Both run in a process group of their own so that killing the group ends both.
class SystemdInhibitor final : public Inhibitor {
public:
    explicit SystemdInhibitor(pid_t pid) : m_pid(pid) {}
    ~SystemdInhibitor() override {
        // Dropped without a kill, it still ends with its watched process; someone must reap it then.
        if (m_pid <= 0) return;
        pid_t pid = m_pid;
        try {
            // Detached: it touches nothing but its own copy of the process id, and the process's end takes it.
            std::thread([pid] {
                pthread_setname_np(pthread_self(), "inhibit-reaper");
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (...) {
            platform::failures::report_current("keep awake: no thread to reap the inhibitor");
        }
    }
    void kill_and_wait() override {
        if (m_pid <= 0) return;
        kill(-m_pid, SIGKILL);
        while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

private:
    pid_t m_pid;
};

class SystemdKeepAwake final : public KeepAwake {
public:
    std::expected<std::unique_ptr<Inhibitor>, std::string> start(uint32_t pid) override {
        std::vector<std::string> args = {"systemd-inhibit",
                                         "--what=idle:sleep",
                                         "--who=Murmurly",
                                         "--why=An agent turn runs",
                                         "--mode=block",
                                         "tail",
                                         "--pid=" + std::to_string(pid),
                                         "-f",
                                         "/dev/null"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        // Nothing else of the program (the agent link's socket among it) reaches the inhibitor.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t child = -1;
        int error = posix_spawnp(&child, "systemd-inhibit", &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) return std::unexpected(std::string("not started"));
        return std::make_unique<SystemdInhibitor>(child);
    }
};

}  // namespace

std::shared_ptr<KeepAwake> system_keep_awake() {
    static auto instance = std::make_shared<SystemdKeepAwake>();
    return instance;
}

}  // namespace platform::keep_awake
