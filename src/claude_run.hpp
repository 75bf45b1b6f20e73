#pragma once
// Runs of the Claude Code CLI for chats: the command line and environment of a fresh turn and of a
// session host. Any thread; builds commands only, spawns nothing.

#include "claude_shell.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude_run {

enum class ClaudeRunKind { Fresh, Host };

// What one run of the CLI needs; filled by the caller, read once by claude_command.
struct ClaudeCommandArgs {
    // The run's hard end and longest silence, carried for the caller's run loop.
    std::chrono::steady_clock::time_point deadline{};
    std::chrono::nanoseconds idle{};
    ClaudeRunKind kind = ClaudeRunKind::Fresh;
    bool resume = false;       // Fresh: continue an existing CLI session
    bool fork = false;         // Host: fork the named session
    bool new_session = false;  // Host: the session id names a session that does not exist yet
    std::optional<std::filesystem::path> mcp_config;  // Fresh: the turn's mcp.json
    std::optional<std::string> resume_at;             // Host: the message position to fork at
    std::string mcp_token;                            // Fresh: the messenger's MCP bearer token
    std::string system_prompt;                        // Fresh: appended to the CLI's system prompt
    std::filesystem::path program;
    std::filesystem::path cwd;
    std::string home;
    std::string session_id;
    std::string permission_mode;  // the CLI's name, see cli_permission_mode
    std::string model;
    std::string effort;
    std::string prompt;  // Fresh: written to standard input by the caller
    bool local_tools = false;
    bool ultracode = false;
    bool details = false;  // carried for the caller's stream state
};

inline constexpr std::string_view read_tools = "Read,Grep,Glob,WebSearch,WebFetch";
inline constexpr std::string_view local_tools_suffix = ",Bash,Edit,Write";
// Every tool of the MCP server that a fresh turn's mcp.json registers under "murmurly".
inline constexpr std::string_view mcp_tool_prefix = "mcp__murmurly,";
inline constexpr std::string_view denied_tools = "Bash,Edit,Write,NotebookEdit,MultiEdit";
inline constexpr std::string_view ultracode_settings = R"({"ultracode":true})";

// The host state's permission-mode word as the CLI names it; unknown words give "default".
std::string cli_permission_mode(std::string_view host_word);

// The run may use Bash, Edit and Write without asking.
bool is_full(const ClaudeCommandArgs& args);

// The CLI's arguments, in order.
std::vector<std::string> claude_arguments(const ClaudeCommandArgs& args);

// The child's environment: the inherited one without CLAUDE* (but CLAUDE_CONFIG_DIR) and
// MURMURLY_MCP_TOKEN, with PATH, HOME and, for a fresh turn with an MCP config, the token.
claude_shell::Environment claude_environment(const ClaudeCommandArgs& args, claude_shell::Environment inherited,
                                             std::string_view child_path);

// The command to spawn: the program in `cwd`, all three streams piped, a process group of its own, killed
// when the child is dropped.
claude_shell::Command claude_command(const ClaudeCommandArgs& args);

}  // namespace claude_run
