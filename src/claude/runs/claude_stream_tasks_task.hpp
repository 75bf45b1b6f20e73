#pragma once
// The shells, sub-agents and task list that one turn's stream tells of: the tracker that the stream parser
// keeps per turn, and the operations on its tracked tasks. Used by one task at a time (the one reading
// the turn's output).

#include "claude/proto/claude_proto.hpp"
#include "base/clocks.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude_stream_tasks_task {

// The wire item of a session's background-task list.
using SessionTask = claude_proto::BackgroundTask;

inline constexpr size_t output_read_bytes = 4352;
inline constexpr size_t output_keep_bytes = 4096;
inline constexpr size_t line_max_chars = 200;

struct StreamTask {
    bool ended = false;
    uint64_t duration_ms = 0;
    std::string description;
    std::string detail;  // shell: its command (without details its summary); agent: its prompt
    std::string output;  // at most 4096 bytes
    std::chrono::steady_clock::time_point started{};
    std::string kind;                // "shell" or "agent"
    std::string status = "running";  // "running", "completed" or "failed"
    bool background = false;         // only ever turns on
    bool notified = false;           // its end comes by a task notification, not by its tool result
};

struct TaskListItem {
    std::string id;
    claude_proto::AgentTodo todo;
};

struct PendingCreate {
    std::string tool_use_id;
    claude_proto::AgentTodo todo;
};

struct OutputCall {
    std::string target;  // the shell or task id the call names
    bool stops = false;
};

struct TaskTracker {
    std::vector<SessionTask> changed;  // drained by the session host after every line
    std::vector<TaskListItem> task_list;
    std::vector<PendingCreate> pending_creates;
    std::map<std::string, StreamTask> task_map;
    std::map<std::string, std::string> aliases;
    std::map<std::string, OutputCall> output_calls;
    bool details = false;
    const clocks::Clock* clock = &clocks::real();
};

StreamTask new_task(const TaskTracker& tracker, std::string kind, bool background);

// Inserts, or merges into the task already under the key (its run state kept), then notes the change.
void track_task(TaskTracker& tracker, const std::string& key, StreamTask task);

// True when the status changed or a new output came.
bool update_task(StreamTask& task, std::string_view status, std::optional<std::string> output,
                 std::chrono::steady_clock::time_point now);

// Appends a snapshot of a changed background task.
void note_change(TaskTracker& tracker, const std::string& key, bool changed);

SessionTask task_snapshot(const std::string& key, const StreamTask& task, std::chrono::steady_clock::time_point now);

std::optional<std::string> resolve_task_key(const TaskTracker& tracker, std::string_view id);

// "completed", "failed" (also for killed and stopped) or "running".
std::string_view status_word(std::string_view text);

// The last 4096 bytes of the last 4352, masked, both cuts on character boundaries.
std::string output_tail(std::string_view text);

// The first non-blank line, white space joined, masked, at most 200 characters.
std::string clip_line(std::string_view text);

// Milliseconds between two instants, never negative.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

}  // namespace claude_stream_tasks_task
