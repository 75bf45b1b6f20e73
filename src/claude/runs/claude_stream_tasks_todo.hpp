#pragma once
// The todo lists a turn sends up: items of TodoWrite calls, and the CLI's task list with its pending
// creates. Used by one task at a time.

#include "claude/sessions/claude_sessions_events_line.hpp"
#include "claude/runs/claude_stream_tasks_task.hpp"

#include <string_view>
#include <vector>

namespace claude_stream_tasks_todo {

using claude_proto::AgentTodo;

// Content and active form on one line (at most 500 characters); the status as given.
AgentTodo todo_item(std::string_view content, std::string_view status, std::string_view active_form);

// One item per element of a TodoWrite call's "todos" array.
std::vector<AgentTodo> todo_write_list(claude_sessions_events_line::JsonView todos);

// The confirmed task list, then the pending creates.
std::vector<AgentTodo> todo_list(const claude_stream_tasks_task::TaskTracker& tracker);

// Drops every task-list item with that id.
void remove_items(claude_stream_tasks_task::TaskTracker& tracker, std::string_view id);

}  // namespace claude_stream_tasks_todo
