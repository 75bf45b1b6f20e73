#pragma once

// The fake `claude` command-line agent (tests/support/fake_claude/fake_claude.cpp documents what it does and
// its script format): installs it into a temp HOME, writes its scripts and reads back what each call saw.

#include "support/waits.hpp"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The built program.
std::filesystem::path fake_claude_binary();

struct FakeClaudeCall {
    std::filesystem::path record;  // the call's record folder
    std::string program;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string cwd;
    std::optional<std::string> mcp_config;  // what it read from the file of --mcp-config; none without one or unread
    pid_t pid = 0;
    pid_t pgid = 0;
    std::string stdin_text;
    std::vector<pid_t> grandchildren;
    std::vector<std::string> fds;    // "<number> <what it names>" at the "fds" directive
    std::optional<int> exit_status;  // present when the script ended normally
};

class FakeClaude {
public:
    // Copies the program to <home>/.local/bin/claude, the first place the agent host looks.
    explicit FakeClaude(std::filesystem::path home);

    const std::filesystem::path& home() const { return m_home; }
    // Where the copy was put.
    std::filesystem::path installed() const;
    // Copies the program to another place too (made executable, folders created) and gives it.
    std::filesystem::path install_at(const std::filesystem::path& path) const;

    // The sign-in state that "auth status" reports by default and "auth login" flips back on.
    void sign_out() const;
    bool signed_in() const;

    // Sets the script of a mode ("version", "auth-status", "auth-login", "usage", "print"); with `call`, of that
    // call of the mode only (counted from 1).
    void script(std::string_view mode, std::string_view text, std::optional<int> call = std::nullopt) const;
    // Writes a file under the fake's folder (for the "cat" directive).
    std::filesystem::path file(std::string_view name, std::string_view content) const;

    // The calls of a mode so far, in order.
    std::vector<FakeClaudeCall> calls(std::string_view mode) const;

private:
    std::filesystem::path m_home;
};

// True while the process has not ended (a zombie waiting for its parent has).
bool process_alive(pid_t pid);

// True while a process of that group that has not ended (zombies count as ended) exists.
bool process_group_alive(pid_t group);

// Waits until no live process is left in the group: SIGKILL takes effect asynchronously, and members
// that are not our children are reaped by someone else, so a loaded machine may show them for a moment.
// False when some are still there after `limit`.
bool process_group_gone_within(pid_t group, std::chrono::milliseconds limit = wait_limit);

}  // namespace test_support
