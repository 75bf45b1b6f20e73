#include "claude/runs/claude_stream_tasks_todo.hpp"

#include "claude/sessions/claude_sessions_events_text.hpp"
#include "claude/runs/claude_stream.hpp"

#include <simdjson.h>

namespace claude_stream_tasks_todo {

AgentTodo todo_item(std::string_view content, std::string_view status, std::string_view active_form) {
    AgentTodo todo;
    todo.set_content(claude_sessions_events_text::one_line_text(content));
    todo.set_status(std::string(status));
    todo.set_active_form(claude_sessions_events_text::one_line_text(active_form));
    return todo;
}

std::vector<AgentTodo> todo_write_list(claude_sessions_events_line::JsonView todos) {
    std::vector<AgentTodo> items;
    simdjson::dom::array elements;
    // Anything but an array gives an empty list, the same result as an empty array.
    if (todos.get(elements) != simdjson::SUCCESS) return items;
    for (claude_sessions_events_line::JsonView element : elements) {
        auto text = [&](std::string_view key) {
            return claude_stream::string_or_empty(claude_stream::at(element, {key}));
        };
        items.push_back(todo_item(text("content"), text("status"), text("activeForm")));
    }
    return items;
}

std::vector<AgentTodo> todo_list(const claude_stream_tasks_task::TaskTracker& tracker) {
    std::vector<AgentTodo> items;
    for (const auto& item : tracker.task_list) items.push_back(item.todo);
    // Pending creates come last, so one confirmed item and two pending give three entries with the
    // confirmed one first.
    for (const auto& create : tracker.pending_creates) items.push_back(create.todo);
    return items;
}

void remove_items(claude_stream_tasks_task::TaskTracker& tracker, std::string_view id) {
    // An unknown id removes nothing; pending creates are left alone, as they carry a tool use id
    // instead.
    std::erase_if(tracker.task_list, [&](const claude_stream_tasks_task::TaskListItem& item) { return item.id == id; });
}

}  // namespace claude_stream_tasks_todo
