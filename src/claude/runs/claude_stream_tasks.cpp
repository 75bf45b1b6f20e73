/*
 * Keeps a TaskTracker in step with the stream: a tool call enters shells, sub-agents and to-do
 * items, its result settles or drops them, and the CLI's own task lines update them. Shells and
 * sub-agents sit in task_map, keyed by tool use id where there is one, while aliases lead from ids
 * the CLI gives later back to that key. Calls must be folded in before their results, since a
 * result finds its call by id alone. To-do changes go back to the caller as a whole list; changes
 * to shells and sub-agents go through note_change instead.
 */
#include "claude/runs/claude_stream_tasks.hpp"

#include "claude/sessions/claude_sessions_events_text.hpp"
#include "claude/runs/claude_stream.hpp"
#include "claude/runs/claude_stream_tasks_shell.hpp"
#include "claude/runs/claude_stream_tasks_todo.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace claude_stream_tasks {
namespace {

using claude_stream::at;
using claude_stream::is_true;
using claude_stream::string_or_empty;
using claude_stream_tasks_task::StreamTask;
using claude_stream_tasks_task::TaskTracker;

// Null for a missing member and for one that is not a string, so callers can fall back to another
// value, which string_or_empty would hide behind an empty text.
std::optional<std::string_view> string_at(std::optional<JsonView> value, std::initializer_list<std::string_view> path) {
    auto found = at(value, path);
    return found ? claude_sessions_events_line::as_string(*found) : std::nullopt;
}

claude_proto::AgentTodoList todo_entry(const TaskTracker& tracker) {
    claude_proto::AgentTodoList list;
    for (auto& item : claude_stream_tasks_todo::todo_list(tracker)) *list.add_items() = std::move(item);
    return list;
}

// The last 4352 bytes of a shell's output file, when the line names the file the CLI keeps for that task.
// Only regular files are read: the path comes from the CLI's output.
std::optional<std::string> read_output_file(std::string_view path, std::string_view task_id) {
    if (!path.starts_with('/')) return std::nullopt;
    std::string_view name = path.substr(path.rfind('/') + 1);
    // For task id "b1" the last path component must be exactly "b1.output". That component holds
    // no slash, so a task id with a slash in it matches nothing.
    if (!utf8::is_valid(name) || name != fmt::format("{}.output", task_id)) return std::nullopt;
    auto file = files::open_regular(std::string(path));
    if (!file) return std::nullopt;
    struct stat info {};
    // Asks the open descriptor, not the path, so the size belongs to the very file that is read
    // below even if the path is replaced meanwhile.
    if (::fstat(file->get(), &info) != 0) return std::nullopt;
    off_t size = info.st_size;
    // A file of 10000 bytes is read from offset 5648; one shorter than the limit is read from 0.
    off_t start = size - std::min<off_t>(size, claude_stream_tasks_task::output_read_bytes);
    std::string bytes(static_cast<size_t>(size - start), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::pread(file->get(), bytes.data() + got, bytes.size() - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // The file got shorter after fstat. The resize below then drops the zero bytes that were
        // never filled.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    // The window can begin in the middle of a character, so the bytes are made valid UTF-8 before
    // they are clipped.
    return claude_stream_tasks_task::output_tail(utf8::lossy(bytes));
}

// "Task #<id><white space>created successfully…": the new task's id.
std::optional<std::string> created_task_id(std::string_view text) {
    constexpr std::string_view head = "Task #";
    constexpr std::string_view confirmed = "created successfully";
    if (!text.starts_with(head)) return std::nullopt;
    std::string_view rest = text.substr(head.size());
    size_t index = 0;
    // The first white space decides: "Task #12 created successfully: x" gives "12", while "Task
    // #12 was created successfully" gives nothing, because the confirmation must follow that one
    // white space directly.
    while (index < rest.size()) {
        utf8::Decoded decoded = utf8::decode_at(rest, index);
        if (decoded.ok && utf8::is_white_space(decoded.code)) {
            if (!rest.substr(index + decoded.length).starts_with(confirmed)) return std::nullopt;
            return std::string(rest.substr(0, index));
        }
        index += decoded.length;
    }
    return std::nullopt;
}

// The id a background launch gives its shell: "Command … background … ID: <id> … Output is being written to".
std::optional<std::string> launched_shell_id(std::string_view text) {
    if (!text.starts_with("Command ")) return std::nullopt;
    std::string_view rest = text.substr(8);
    size_t output_at = rest.find("Output is being written to");
    if (output_at == std::string_view::npos) return std::nullopt;
    std::string_view before = rest.substr(0, output_at);
    size_t background = before.find("background");
    if (background == std::string_view::npos) return std::nullopt;
    // 10 is the length of "background". The id is searched for between that word and the output
    // phrase, so an "ID: " elsewhere in the text is not taken. Offsets in `before` hold for `rest`
    // too, as both start at the same byte.
    size_t id_at = before.find("ID: ", background + 10);
    if (id_at == std::string_view::npos) return std::nullopt;
    std::string_view id = claude_stream_tasks_shell::shell_id_prefix(rest.substr(id_at + 4));
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

// The key must already be in task_map, as it is for the callers here; operator[] would otherwise
// insert an empty task. The text is kept as output only when details are on.
void end_task(TaskTracker& tracker, const std::string& key, std::string_view status, std::string_view text) {
    StreamTask& task = tracker.task_map[key];
    std::optional<std::string> output;
    if (tracker.details) output = claude_stream_tasks_task::output_tail(text);
    claude_stream_tasks_task::note_change(
        tracker, key,
        claude_stream_tasks_task::update_task(task, status, std::move(output), tracker.clock->steady_now()));
}

}  // namespace

// Registers a call under its tool use id so that tool_result_hook can pick it up again. Gives a
// list for the to-do tools alone; shells, sub-agents and output reads yield null.
std::optional<claude_proto::AgentTodoList> tool_use_hook(TaskTracker& tracker, const std::string& tool_use_id,
                                                         std::string_view name, std::optional<JsonView> input,
                                                         std::string_view summary) {
    namespace task_ops = claude_stream_tasks_task;
    if (name == "Bash") {
        // Foreground shells are tracked too, since a later result or task line can move them to
        // the background. Those that stay in the foreground are dropped when their result comes.
        StreamTask task = task_ops::new_task(tracker, "shell", is_true(at(input, {"run_in_background"})));
        task.description = claude_sessions_events_text::tool_description_or(input, summary);
        task.detail =
            tracker.details ? claude_sessions_events_text::bash_command_text(input).text : std::string(summary);
        task_ops::track_task(tracker, tool_use_id, std::move(task));
        return std::nullopt;
    }
    if (name == "Task" || name == "Agent") {
        StreamTask task = task_ops::new_task(tracker, "agent", true);
        // `notified` means that the end is announced by a later task line. While it is false,
        // tool_result_hook takes the call's result as the end of the agent.
        task.notified = is_true(at(input, {"run_in_background"}));
        task.description = claude_sessions_events_text::tool_description_or(input, "");
        if (tracker.details) task.detail = task_ops::clip_line(string_or_empty(at(input, {"prompt"})));
        task_ops::track_task(tracker, tool_use_id, std::move(task));
        return std::nullopt;
    }
    if (name == "TaskCreate") {
        std::string subject = string_or_empty(at(input, {"subject"}));
        auto active = string_at(input, {"activeForm"});
        // The task's id is known only from the result, so the item waits under the tool use id
        // until tool_result_hook moves it to task_list. Without an activeForm the subject serves
        // as both texts.
        tracker.pending_creates.push_back(
            {tool_use_id, claude_stream_tasks_todo::todo_item(subject, claude_stream::pending_status_value,
                                                              active ? *active : std::string_view(subject))});
        return todo_entry(tracker);
    }
    if (name == "TaskUpdate") {
        std::string id;
        // The id may come as text or as an integer: 3 and "3" both give "3", the form in which
        // task_list holds ids. Anything else names no task and changes nothing.
        if (auto text = string_at(input, {"taskId"})) id = std::string(*text);
        else if (auto number = claude_stream::integer_read(at(input, {"taskId"}))) id = fmt::format("{}", *number);
        else return std::nullopt;
        if (string_or_empty(at(input, {"status"})) == "deleted") {
            claude_stream_tasks_todo::remove_items(tracker, id);
            return todo_entry(tracker);
        }
        auto item = std::find_if(tracker.task_list.begin(), tracker.task_list.end(),
                                 [&](const task_ops::TaskListItem& each) { return each.id == id; });
        const bool known = item != tracker.task_list.end();
        auto subject = string_at(input, {"subject"});
        auto active = string_at(input, {"activeForm"});
        auto status = string_at(input, {"status"});
        claude_proto::AgentTodo todo;
        // Each member is taken from the input, else from the known item, else from a fallback. For
        // an unknown id "7" with just the status "completed", content and active form both become
        // "7". A known item given a new subject but no activeForm keeps its old active form.
        todo.set_content(subject ? claude_sessions_events_text::one_line_text(*subject)
                         : known ? item->todo.content()
                                 : id);
        todo.set_active_form(active    ? claude_sessions_events_text::one_line_text(*active)
                             : known   ? item->todo.active_form()
                             : subject ? claude_sessions_events_text::one_line_text(*subject)
                                       : id);
        todo.set_status(status  ? std::string(*status)
                        : known ? item->todo.status()
                                : std::string(claude_stream::pending_status_value));
        if (known) item->todo = std::move(todo);
        else tracker.task_list.push_back({id, std::move(todo)});
        return todo_entry(tracker);
    }
    if (name == "TodoWrite") {
        auto todos = at(input, {"todos"});
        // The input is itself the complete list, so it is passed on directly and task_list stays
        // untouched.
        if (!todos || !todos->is_array()) return std::nullopt;
        claude_proto::AgentTodoList list;
        for (auto& item : claude_stream_tasks_todo::todo_write_list(*todos)) *list.add_items() = std::move(item);
        return list;
    }
    if (name == "BashOutput" || name == "TaskOutput" || name == "KillShell" || name == "KillBash" ||
        name == "TaskStop") {
        std::optional<std::string_view> target;
        for (std::string_view key : {"bash_id", "shell_id", "task_id"})
            if ((target = string_at(input, {key}))) break;
        if (!target || target->empty()) return std::nullopt;
        // The result carries no target of its own, so the target and whether the call stops it are
        // kept here until the result arrives.
        tracker.output_calls[tool_use_id] = {std::string(*target), name.starts_with("Kill") || name == "TaskStop"};
        return std::nullopt;
    }
    return std::nullopt;
}

// Looks the id up among pending creates, then output calls, then tracked tasks. Only a settled
// TaskCreate gives a list; an id found nowhere changes nothing.
std::optional<claude_proto::AgentTodoList> tool_result_hook(TaskTracker& tracker, const std::string& tool_use_id,
                                                            std::string_view text, bool is_error) {
    namespace task_ops = claude_stream_tasks_task;
    // A TaskCreate's confirmation or failure.
    auto create = std::find_if(tracker.pending_creates.begin(), tracker.pending_creates.end(),
                               [&](const task_ops::PendingCreate& each) { return each.tool_use_id == tool_use_id; });
    if (create != tracker.pending_creates.end()) {
        std::optional<std::string> id;
        if (!is_error) id = created_task_id(text);
        // A failed create takes its item off the list. A success whose id cannot be read leaves
        // the item pending.
        if (is_error || id) {
            // A TaskUpdate may already have added this id; that entry is kept and no second one is
            // made.
            if (id && std::none_of(tracker.task_list.begin(), tracker.task_list.end(),
                                   [&](const task_ops::TaskListItem& each) { return each.id == *id; }))
                tracker.task_list.push_back({*id, create->todo});
            tracker.pending_creates.erase(create);
            return todo_entry(tracker);
        }
    }
    // An output read or a stop of a tracked shell or task.
    if (auto call = tracker.output_calls.find(tool_use_id); call != tracker.output_calls.end()) {
        // Moved out first, because the erase destroys the stored record. A second result with the
        // same id then finds no call.
        task_ops::OutputCall record = std::move(call->second);
        tracker.output_calls.erase(call);
        auto key = task_ops::resolve_task_key(tracker, record.target);
        // A failed read or stop says nothing about the task itself, so its state stays as it was.
        if (!key || is_error) return std::nullopt;
        auto found = tracker.task_map.find(*key);
        if (found == tracker.task_map.end()) return std::nullopt;
        StreamTask& task = found->second;
        std::string status = "failed";
        std::optional<std::string> output;
        if (!record.stops) {
            auto section = claude_stream_tasks_shell::tag_section(text, "status");
            // A read without a status tag leaves the status as it was. A stop skips this branch
            // and ends the task as "failed".
            status = section ? std::string(task_ops::status_word(*section)) : task.status;
            if (tracker.details) {
                if (auto out = claude_stream_tasks_shell::tag_section(text, "output")) {
                    output = task_ops::output_tail(*out);
                } else if (auto sections = claude_stream_tasks_shell::stream_sections(text); !sections.empty()) {
                    std::string joined;
                    for (auto each : sections) joined += (joined.empty() ? "" : "\n") + std::string(each);
                    // Stream sections are added to the stored output, unlike an output tag, which
                    // replaces it: stored "a" with sections "b" and "c" gives "a\nb\nc" before
                    // clipping.
                    if (!task.output.empty()) joined = fmt::format("{}\n{}", task.output, joined);
                    output = task_ops::output_tail(joined);
                }
            }
        }
        task_ops::note_change(tracker, *key,
                              task_ops::update_task(task, status, std::move(output), tracker.clock->steady_now()));
        return std::nullopt;
    }
    // The tool call of a tracked shell or sub-agent.
    auto found = tracker.task_map.find(tool_use_id);
    if (found == tracker.task_map.end()) return std::nullopt;
    StreamTask& task = found->second;
    if (task.kind == "shell") {
        if (auto shell_id = launched_shell_id(text)) {
            if (is_error) {
                if (task.background) end_task(tracker, tool_use_id, "failed", text);
                else tracker.task_map.erase(found);
            } else {
                // Later reads, stops and task lines name the shell by this id, not by the tool use
                // id. The change is noted only if the shell was not yet in the background.
                tracker.aliases[*shell_id] = tool_use_id;
                bool was = task.background;
                task.background = true;
                task_ops::note_change(tracker, tool_use_id, !was);
            }
        } else if (!task.background) {
            // A foreground shell is over once its result is there, so it just leaves the map.
            // `task` refers into the erased element and must not be used after this.
            tracker.task_map.erase(found);
        } else if (is_error) {
            end_task(tracker, tool_use_id, "failed", text);
        }
    } else if (task.kind == "agent") {
        if (is_error) {
            end_task(tracker, tool_use_id, "failed", text);
        } else if (!task.notified) {
            // A launch notice is not the agent's answer: the agent goes on running and a later
            // task line ends it. Any other text is its final output.
            if (text.starts_with("Async agent launched") ||
                text.find("notified automatically when it completes") != std::string_view::npos)
                task.notified = true;
            else end_task(tracker, tool_use_id, "completed", text);
        }
    }
    return std::nullopt;
}

// Applies the CLI's own lines about a task; subtypes other than the three below are ignored.
// Results show only through note_change.
void task_line_hook(TaskTracker& tracker, std::string_view subtype, JsonView line) {
    namespace task_ops = claude_stream_tasks_task;
    std::string task_id = string_or_empty(at(line, {"task_id"}));
    if (subtype == "task_started") {
        auto tool_use_id = string_at(line, {"tool_use_id"});
        // With a tool use id the line meets the task that tool_use_hook entered; without one the
        // task id becomes the key.
        std::string key = tool_use_id && !tool_use_id->empty() ? std::string(*tool_use_id) : task_id;
        std::string type = string_or_empty(at(line, {"task_type"}));
        std::string kind;
        if (type == "local_bash") kind = "shell";
        if (type == "local_agent" || type == "remote_agent" || type == "local_workflow" ||
            type == "in_process_teammate")
            kind = "agent";
        bool background = kind == "agent" || is_true(at(line, {"is_backgrounded"}));
        if (auto found = tracker.task_map.find(key); found != tracker.task_map.end()) {
            bool was = found->second.background;
            // Background is never taken back: a line without the flag leaves a background task as
            // it is.
            found->second.background = was || background;
            tracker.aliases[task_id] = key;
            task_ops::note_change(tracker, key, background && !was);
            return;
        }
        // An unknown task type starts nothing new, though a task already tracked was still updated
        // above.
        if (kind.empty()) return;
        StreamTask task = task_ops::new_task(tracker, kind, background);
        task.description = task_ops::clip_line(string_or_empty(at(line, {"description"})));
        if (kind == "agent" && tracker.details)
            task.detail = task_ops::clip_line(string_or_empty(at(line, {"prompt"})));
        tracker.task_map[key] = std::move(task);
        tracker.aliases[task_id] = key;
        task_ops::note_change(tracker, key, true);
        return;
    }
    if (subtype == "task_updated") {
        auto key = task_ops::resolve_task_key(tracker, task_id);
        if (!key) return;
        auto found = tracker.task_map.find(*key);
        if (found == tracker.task_map.end()) return;
        StreamTask& task = found->second;
        auto patch = at(line, {"patch"});
        bool changed = false;
        if (!task.background) {
            task.background = is_true(at(patch, {"is_backgrounded"}));
            changed = task.background;
        }
        // update_task stands first so that it runs even when `changed` is already true. The other
        // way round, a patch with both the background flag and a status would lose the status.
        if (auto status = string_at(patch, {"status"}))
            changed = task_ops::update_task(task, task_ops::status_word(*status), std::nullopt,
                                            tracker.clock->steady_now()) ||
                      changed;
        task_ops::note_change(tracker, *key, changed);
        return;
    }
    if (subtype == "task_notification") {
        auto key = task_ops::resolve_task_key(tracker, task_id);
        if (!key) return;
        auto found = tracker.task_map.find(*key);
        if (found == tracker.task_map.end()) return;
        StreamTask& task = found->second;
        std::optional<std::string> output;
        // The file is named after the task id on the line, not after the key, which may be a tool
        // use id.
        if (tracker.details && task.kind == "shell")
            output = read_output_file(string_or_empty(at(line, {"output_file"})), task_id);
        auto status = string_at(line, {"status"});
        // A notification without a status counts as a completed task.
        std::string_view word = status ? task_ops::status_word(*status) : "completed";
        task_ops::note_change(tracker, *key,
                              task_ops::update_task(task, word, std::move(output), tracker.clock->steady_now()));
    }
}

}  // namespace claude_stream_tasks
