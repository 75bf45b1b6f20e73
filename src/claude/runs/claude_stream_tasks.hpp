#pragma once
// The stream parser's hooks into the task tracker: a top-level tool call started, a tool result, and the
// CLI's own task lines. Used by one task at a time.

#include "claude/sessions/claude_sessions_events_line.hpp"
#include "claude/runs/claude_stream_tasks_task.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace claude_stream_tasks {

using claude_sessions_events_line::JsonView;

// A top-level tool call seen for the first time; a todo list when the call changes one.
std::optional<claude_proto::AgentTodoList> tool_use_hook(claude_stream_tasks_task::TaskTracker& tracker,
                                                         const std::string& tool_use_id, std::string_view name,
                                                         std::optional<JsonView> input, std::string_view summary);

// A tool result (its text and error flag); a todo list when it confirms or drops a pending create.
std::optional<claude_proto::AgentTodoList> tool_result_hook(claude_stream_tasks_task::TaskTracker& tracker,
                                                            const std::string& tool_use_id, std::string_view text,
                                                            bool is_error);

// "task_started", "task_updated" and "task_notification" system lines.
void task_line_hook(claude_stream_tasks_task::TaskTracker& tracker, std::string_view subtype, JsonView line);

}  // namespace claude_stream_tasks
