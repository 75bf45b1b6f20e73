#pragma once
// Runs of the Claude Code CLI for chats: the command line and environment of a fresh turn and of a
// session host (builds commands only, spawns nothing); the turns that run on this machine now
// (`RunningTurns`), their stop notifiers, and the seams through which the link starts and fails turns.
// Any thread; the list's lock is taken briefly.

#include "claude/link/claude_link_book.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/runs/claude_stream.hpp"
#include "claude/proto/claude_proto.hpp"
#include "claude/cli/claude_shell.hpp"
#include "base/kick.hpp"
#include "base/locked.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
    bool resume = false;                              // Fresh: continue an existing CLI session
    bool fork = false;                                // Host: fork the named session
    bool new_session = false;                         // Host: the session id names a session that does not exist yet
    std::optional<std::filesystem::path> mcp_config;  // Fresh: the turn's mcp.json
    // Fresh: that file as it was written, read by the CLI through a descriptor of its own ("/dev/fd/3") rather
    // than by a name a link may take over; borrowed until the CLI has started.
    std::optional<int> mcp_config_file;
    std::optional<std::string> resume_at;             // Host: the message position to fork at
    std::string mcp_token;                            // Fresh: the messenger's MCP bearer token
    std::string system_prompt;                        // Fresh: appended to the CLI's system prompt
    std::filesystem::path program;
    std::filesystem::path cwd;
    std::optional<int> cwd_folder;  // cwd as it was opened and checked, where the CLI starts; borrowed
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

// A one-permit notifier shared by the admission and the turn's run.
using StopNotifier = std::shared_ptr<kick::Kick>;

// Where a turn's failure is booked: its turn id and the sequence number it follows.
struct FailureTarget {
    uint64_t turn_id = 0;
    uint32_t seq = 0;
};

struct RunningTurn {
    std::string session_id;
    StopNotifier stop;
    uint64_t turn_id = 0;
};

struct RunningTurns {
    std::vector<RunningTurn> turns;
    // The program's exit has stopped every turn: no turn is admitted any more.
    bool ending = false;
};

// The lock over the one list, created empty on first use.
locked::Locked<RunningTurns> lock_turns();

// Notifies the turn's stop, then logs "claude turn {} stopped: {}" outside the lock; nothing when the
// turn does not run.
// The turn's own task removes its entry.
void stop_turn(uint64_t turn_id, claude_link_state::TurnStop reason);

// Notifies every running turn's stop once.
void stop_all_turns();

// Admits no turn from now on, notifies every running turn's stop and waits, at most `limit`, until every
// turn has left the list (each stops its CLI's process group on its way out); true when none is left. For
// the program's exit.
bool stop_all_turns_and_wait(std::chrono::nanoseconds limit);

// The threads of the turns, the resumes and the session hosts: each named (at most 15 characters) and
// joined by the agent's exit. Throws std::system_error when no thread can be made, and after the exit.
void start_run_thread(std::string name, std::function<void()> body);

// For the program's exit, after the turns were stopped and the hosts told to shut down: waits at most
// `limit` for every run thread and joins them; true when all ended. Takes no more threads.
bool join_run_threads(std::chrono::nanoseconds limit);

// Removes a turn's entry; the turn's task calls it when it ends, however it ends.
void remove_turn(uint64_t turn_id);

// The turn ids in list order.
std::vector<uint64_t> running_turn_ids();

// Logs "claude turn {} failed ({}): {}" and books an AgentTurnFailure with the turn's next sequence
// number.
void book_turn_failure(FailureTarget target, int32_t code, const std::string& text);

// A turn's failure as its producer reports it; the message is already one line (at most 500 characters).
struct TurnFailure {
    std::string message;
    uint64_t resets_at = 0;  // a usage limit's reset, ms since the epoch; 0 otherwise
    int32_t code = 1;
};

// Logs "claude turn {} failed ({}): {}", books the failure as the turn's next entry and wakes the link.
void book_turn_failure(claude_link_book::TurnSeq& seq, TurnFailure failure);

// The failure of an admitted turn that this build cannot run: the request cannot be served.
inline constexpr int32_t unserved_turn_code = 8;
inline constexpr std::string_view no_runner_text = "this Mac has no turn runner";
inline constexpr std::string_view no_resume_text = "this Mac does not resume sessions";

// The tasks of admitted turns and resumes, filled by their runners. Unset, an admitted turn's entry is
// removed at once, so it blocks no later admission, and its failure is booked.
using TurnTask = std::function<void(claude_proto::AgentTurnStart, StopNotifier, FailureTarget)>;
void set_turn_task(TurnTask task);
void start_turn_task(claude_proto::AgentTurnStart frame, StopNotifier stop, FailureTarget target);
using ResumeTask = std::function<void(claude_proto::AgentResume, StopNotifier, FailureTarget, bool new_session)>;
void set_resume_task(ResumeTask task);
void start_resume_task(claude_proto::AgentResume frame, StopNotifier stop, FailureTarget target, bool new_session);

// The host-wide AgentState record: the kept run settings and usage windows. Never takes the LinkState
// lock.
claude_proto::AgentState agent_state_record();

// The usage probe: asks the CLI for its "/usage" text and publishes the windows read out of it. Runs on
// a thread of its own started by the probe's throttle; clears the throttle's running mark when it ends.
void probe_usage();
inline constexpr std::chrono::seconds usage_probe_deadline{30};
inline constexpr std::string_view session_window_label = "Current session:";
inline constexpr std::string_view week_window_label = "Current week (all models):";

// One window of the "/usage" text: the percent (0..100) and the reset in ms since the epoch (0 when
// none is given or it is not in the future).
std::optional<std::pair<int32_t, int64_t>> usage_window(std::string_view text, std::string_view label, int64_t now_ms);
// Both windows; a window not in the text keeps the defaults' values.
claude_stream::RateLimits parse_usage_windows(std::string_view text, const claude_stream::RateLimits& defaults,
                                              int64_t now_ms);

}  // namespace claude_run
