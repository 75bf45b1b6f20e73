#pragma once
// Child processes of the agent host: a command description, spawning in a group of its own, runs under a
// deadline, and the PATH every child gets. Any thread.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace claude_shell {

// One environment, in the order the variables were met; names are unique.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The environment of this process as it is now.
Environment current_environment();
// Replaces the variable's value in place, or appends it.
void set_variable(Environment& environment, std::string_view name, std::string_view value);
const std::string* find_variable(const Environment& environment, std::string_view name);

enum class Stream { Null, Pipe };

// What to start. A program without a "/" is looked up in the PATH the child will get.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    // Absent: the child inherits this process's environment as it is when the child starts.
    std::optional<Environment> environment;
    std::optional<std::filesystem::path> cwd;
    Stream stdin_stream = Stream::Null;
    Stream stdout_stream = Stream::Null;
    Stream stderr_stream = Stream::Null;
    // The child leads a new process group (group id = its pid), so that a stop reaches all it started.
    bool new_group = false;
    // Dropping the Child kills the process (SIGKILL) and reaps it.
    bool kill_on_drop = false;
};

// A file descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    explicit operator bool() const { return m_fd >= 0; }
    void reset();

private:
    int m_fd = -1;
};

// A started child. Owned by one thread at a time; the pipe ends can be taken and handed elsewhere.
class Child {
public:
    Child(pid_t pid, bool kill_on_drop, Fd in, Fd out, Fd err);
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }
    // The child's end of each pipe the command asked for (write end for stdin, read ends for the others).
    Fd take_stdin() { return std::move(m_stdin); }
    Fd take_stdout() { return std::move(m_stdout); }
    Fd take_stderr() { return std::move(m_stderr); }

    // Sends a signal to the child's process group; meaningful for a command started with new_group.
    void signal_group(int signal) const;
    // Sends a signal to the child alone, unless it was already reaped.
    void signal(int signal) const;
    // The exit status when the child has ended (it is then reaped), without blocking.
    std::optional<int> try_wait();
    // Blocks until the child has ended and gives its wait status.
    int wait();

private:
    pid_t m_pid = -1;
    bool m_kill_on_drop = false;
    std::optional<int> m_status;
    Fd m_stdin, m_stdout, m_stderr;
};

// Starts the command. The error text says why it did not start.
std::expected<Child, std::string> spawn(Command command);

// Called with the whole output collected so far after each read; true stops reading. Plain functions
// only: the reader thread may outlive the call that started it.
using OutputWatcher = bool (*)(std::string_view collected);

bool ignore_output(std::string_view collected);

// Reading stops once more than this much output was collected.
inline constexpr size_t output_cap = 1'048'576;

// Runs the command in a group of its own with standard input and error on the null device, collects its
// standard output until it ends, the watcher stops or the timeout passes, then kills the whole group and
// reaps the child. Gives the output (invalid UTF-8 replaced), or nothing when the child did not start or
// the deadline passed first.
std::optional<std::string> run_with_deadline(Command command, std::chrono::nanoseconds timeout, OutputWatcher watcher);

// What the person's login shell says.
struct LoginShellProbe {
    std::optional<std::string> claude;  // absolute path of `command -v claude`
    std::optional<std::string> path;    // the shell's PATH
    bool operator==(const LoginShellProbe&) const = default;
};

inline constexpr std::string_view claude_marker = "__murmurly_claude=";
inline constexpr std::string_view path_marker = "__murmurly_path=";

// The candidate shell when it is an absolute path to one of the accepted shells.
std::optional<std::string> login_shell(const std::optional<std::string>& candidate);
// SHELL, else the password entry's shell, else /bin/sh.
std::string chosen_login_shell();
// The script that makes the shell print both markers.
std::string probe_script();
// Reads the marker lines out of the shell's output.
LoginShellProbe parse_probe_output(std::string_view output);
// Runs the probe (uncached).
LoginShellProbe login_shell_path();
// The probe, run once per process.
const LoginShellProbe& cached_login_shell();

// The folders added after the login shell's PATH, in order (the home folder's .local/bin between them).
std::vector<std::string> fixed_path_folders(const std::string& home);
// The login shell's PATH followed by the fixed folders, each absolute folder kept at its first place.
std::string compose_child_path(const std::optional<std::string>& shell_path, const std::string& home);
// compose_child_path over the cached probe and the home folder.
std::string child_path();
// child_path, computed once per process.
std::string cached_child_path();

}  // namespace claude_shell
