#include "support/xvfb.hpp"

#include "support/waits.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace test_support {

// The child dies with the test process: a test that fails by a crash, or that CTest kills at its time limit,
// leaves no program or X server of its own behind. The signal comes when the spawning thread ends, so
// tests spawn from the thread that runs them. Between fork and exec only async-signal-safe calls.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::filesystem::path& output, int keep_fd) {
    std::vector<char*> args, vars;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const auto& var : env) vars.push_back(const_cast<char*>(var.c_str()));
    vars.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(1, 2) < 0) ::_exit(127);
    if (keep_fd >= 0 && ::dup2(keep_fd, 3) < 0) ::_exit(127);
    ::execve(args[0], args.data(), vars.data());
    ::_exit(127);
}

void stop_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::optional<int> run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::filesystem::path& output) {
    pid_t pid = spawn_process(argv, env, output);
    if (pid <= 0) return std::nullopt;
    for (auto deadline = std::chrono::steady_clock::now() + wait_limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    }
    stop_process(pid);
    return std::nullopt;
}

std::string sanitizer_report(const std::string& output) {
    size_t first = std::string::npos;
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        first = std::min(first, output.find(mark));
    if (first == std::string::npos) return {};
    size_t line = output.rfind('\n', first);
    return output.substr(line == std::string::npos ? 0 : line + 1);
}

Xvfb::Xvfb(const std::filesystem::path& log, const std::string& screen) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // -noreset: an X server resets when its last client leaves and, while it does, refuses a connection that
    // came in meanwhile. A desktop's server always has other clients (its window manager, its panels), so a
    // program that ends never takes the display from one that starts then; here the program may be the only
    // client, and a launch that waited for it to end would find no display.
    m_pid = spawn_process(
        {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {}, log, fds[1]);
    ::close(fds[1]);
    // The server writes its display number once it accepts connections; one that never does is a server
    // that did not start.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    for (char c = 0; c != '\n';) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            number.clear();
            break;
        }
        if (::read(fds[0], &c, 1) != 1) {
            number.clear();
            break;
        }
        if (c != '\n') number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) m_display = ":" + number;
}

Xvfb::~Xvfb() { stop_process(m_pid); }

bool use_as_desktop(const Xvfb& xvfb) {
    if (xvfb.display().empty()) {
        std::fputs("Xvfb did not start\n", stderr);
        return false;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    return true;
}

}  // namespace test_support
