/*
 * Builds the environment for an end-to-end run, starts and ends the program in it, and finds
 * through /proc what it left running. The list from program_env goes through Program to
 * spawn_process, and its HOME entry is what processes_of_home later looks for in each process's
 * environment. Program keeps m_pid and m_status in step: running() is the one place that reaps the
 * child, and wait_for_end polls it until a status is there or the limit has passed.
 */
#include "support/program_env.hpp"

#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace test_support {

namespace {

// Replaces the variable `entry` names, or adds it.
void put(std::vector<std::string>& env, std::string entry) {
    // The equals sign stays in the compared text, so only the same name matches: "PATH=/a:/b"
    // gives "PATH=", which removes "PATH=/usr/bin" and leaves "PATH_INFO=x" alone.
    std::string name = entry.substr(0, entry.find('=')) + "=";
    std::erase_if(env, [&name](const std::string& var) { return var.starts_with(name); });
    env.push_back(std::move(entry));
}

}  // namespace

std::vector<std::string> program_env(const TempHome& home, const std::string& display, const MessengerBackend& frontend,
                                     std::vector<std::string> extra) {
    std::vector<std::string> env;
    for (char** var = environ; *var != nullptr; ++var) {
        std::string entry(*var);
        bool dropped = false;
        // A text ending in "=" drops one variable; one ending in "_" drops a whole family, as
        // "XDG_" does with XDG_RUNTIME_DIR and XDG_CONFIG_HOME.
        for (const char* drop : {"HOME=", "DISPLAY=", "XDG_", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=",
                                 "GTK_THEME=", "MURMURLY_", "QUELLORY_"})
            dropped = dropped || entry.starts_with(drop);
        if (!dropped) env.push_back(std::move(entry));
    }
    env.push_back("HOME=" + home.path().string());
    env.push_back("DISPLAY=" + display);
    env.push_back("GDK_BACKEND=x11");
    // No session bus unless the test brings its own: nothing to start, nothing left running.
    env.push_back(session_bus(false));
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("MURMURLY_E2E_FRONTEND=" + frontend.origin() + "/");
    // Last and through put, so a test's value wins over everything above; of two extras with the
    // same name the later one stays.
    for (auto& var : extra) put(env, std::move(var));
    return env;
}

std::string session_bus(bool keep) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Gives a whole NAME=value entry, so that a test can pass it in `extra`, where it takes the
    // place of the default one.
    return std::string("DBUS_SESSION_BUS_ADDRESS=") + (keep && bus != nullptr ? bus : "disabled:");
}

std::string fake_opener(const TempHome& home) {
    std::filesystem::path bin = home.path() / "fake-bin";
    std::filesystem::create_directories(bin);
    // Its environment first, so that the line a test waits for comes after it.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nenv >\"$HOME/opener-environment.txt\"\n"
                                       "printf '%s\\n' \"$1\" >> \"$HOME/opened.txt\"\n";
    // The stream above was a temporary and is closed by now. It made the file without execute
    // permission, and a PATH search runs only executable files.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // In front, so this xdg-open is found before a real one; the rest of PATH stays because the
    // script itself needs env.
    return "PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

Program::Program(const TempHome& home, const std::vector<std::string>& env, const std::string& path,
                 const std::vector<std::string>& arguments)
    : m_output(home.path() / "program-output.txt"), m_log(home.path() / ".local/state/app.murmurly.mac/murmurly.log") {
    // By convention the first argument is the program's own path; `arguments` follow it.
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    m_pid = spawn_process(argv, env, m_output);
}

Program::~Program() {
    // Stopped before the output is read, since a sanitizer may write its report only as the
    // process exits.
    stop_process(m_pid);
    EXPECT_EQ(sanitizer_report(output()), "");
}

// m_pid is -1 before a start and after running() has reaped the child, and kill with -1 would
// signal every process this user may signal.
bool Program::signal(int signal) const { return m_pid > 0 && ::kill(m_pid, signal) == 0; }

bool Program::running() {
    if (m_pid <= 0) return false;
    int status = 0;
    // With WNOHANG waitpid returns 0 at once while the child runs, and its pid only the one time
    // it reaps it.
    if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
    // Reaped here: its number may be another process's from now on.
    m_pid = -1;
    // The raw wait status, to be taken apart with WIFEXITED and the like. It also keeps started()
    // true now that m_pid is -1.
    m_status = status;
    return false;
}

std::optional<int> Program::wait_for_end() {
    // running() comes first in the condition, so a program that has already ended gives its kept
    // status without a sleep.
    for (auto deadline = std::chrono::steady_clock::now() + wait_limit;
         running() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return m_status;
}

namespace {

// A process's whole file under /proc (environ and cmdline are NUL-separated); empty when it cannot be read.
bool live(const std::filesystem::path& process) {
    // In "12 (sh) S 1" the last parenthesis is at 6, so the state letter is at 8 and the parent's
    // number starts at 10. Only a letter and numbers follow the name, which is why the search runs
    // from the end.
    std::string stat = read_file(process / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace

bool runs_its_own_code(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t caught = status.find("SigCgt:\t");
    if (caught == std::string::npos) return false;
    // "SigCgt:" and its tab take 8 characters, then come 16 hex digits. Signal n is bit n - 1:
    // SIGUSR2, 12 on x86 and ARM, is bit 11, so a mask of 800 means it is caught.
    uint64_t mask = std::stoull(status.substr(caught + 8, 16), nullptr, 16);
    return (mask & (1ull << (quit_signal - 1))) != 0;
}

pid_t parent_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command's name in parentheses may hold any byte, a closing parenthesis or a space among them.
    const size_t names_end = stat.rfind(')');
    if (names_end == std::string::npos || names_end + 4 >= stat.size()) return 0;
    // atol stops at the space after the parent's number.
    return static_cast<pid_t>(std::atol(stat.c_str() + names_end + 4));
}

std::vector<pid_t> processes_of_home(const TempHome& home) {
    const std::string entry = "HOME=" + home.path().string();
    std::vector<pid_t> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Only folders with all-digit names are processes; /proc also holds entries such as "self"
        // and "meminfo".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string environment = read_file(it->path() / "environ");
        bool ours = false;
        for (size_t at = 0; at < environment.size() && !ours;) {
            size_t next = environment.find('\0', at);
            if (next == std::string::npos) next = environment.size();
            // Whole entries are compared, so a home of /tmp/a matches neither HOME=/tmp/ab nor
            // OLDHOME=/tmp/a.
            ours = std::string_view(environment).substr(at, next - at) == entry;
            at = next + 1;
        }
        if (ours && live(it->path())) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

std::vector<std::string> processes_of_home_gone_within(const TempHome& home, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::vector<pid_t> left;
    // The scan comes before the clock, so it runs at least once even with a limit of zero, and
    // `left` holds the latest result when the time is up.
    while (!(left = processes_of_home(home)).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> killed;
    for (pid_t pid : left) {
        // Read before the kill, because an ended process has no command line to show.
        std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        // Never 0 or 1: kill(0) would end this test and the CTest that runs it.
        if (pid > 1) ::kill(pid, SIGKILL);
        killed.push_back(std::to_string(pid) + " " + command);
    }
    return killed;
}

nlohmann::json page_result(MessengerBackend& backend, const std::string& name, const Program& program) {
    std::optional<nlohmann::json> value = backend.wait_for_result(name, page_wait);
    if (value) return *value;
    // Records the failure and goes on, so the caller gets a JSON null. A page that posted null
    // itself gives the same value without a failure.
    ADD_FAILURE() << "no result " << name << "; program said:\n" << program.output();
    return nullptr;
}

}  // namespace test_support
