#pragma once
// Child processes of the agent host: runs under a deadline read as text, the person's login shell and the
// PATH every child gets. Any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"

namespace claude_shell {

// The child processes of the agent host are the base facility's.
using process::Child;
using process::Command;
using process::Environment;
using process::Fd;
using process::find_variable;
using process::persons_environment;
using process::set_variable;
using process::spawn;
using process::Stream;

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
