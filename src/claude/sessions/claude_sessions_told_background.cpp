/*
 * Keeps a session summary's list of background tasks and its busy flag up to date, one transcript
 * line at a time. A tool call that runs in the background adds a task, its result gives the task
 * an id or removes it, and a notification ends it. Results and notifications are matched only
 * against tasks already in the list, so lines must arrive in transcript order. Cheap text checks
 * on the line come before the JSON is looked at.
 */
#include "claude/sessions/claude_sessions_told_background.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "claude/sessions/claude_sessions_events_text.hpp"
#include "claude/sessions/claude_sessions_time.hpp"
#include "base/utf8.hpp"

namespace claude_sessions_told_background {
namespace {

using claude_sessions_events_line::JsonView;
using claude_sessions_events_line::LineDoc;
using claude_sessions_events_line::Needle;
using claude_sessions_records::BackgroundTask;
using claude_sessions_records::SessionSummary;

// Only tasks without a task id count, so once a launch has its result, later lines that mention
// the call are not parsed on its account. A match anywhere in the line is enough here;
// track_blocks then checks the exact field.
bool awaits_result_in(const SessionSummary& summary, std::string_view line) {
    for (const BackgroundTask& task : summary.background_tasks)
        if (task.task_id.empty() && claude_sessions_events_line::contains(line, task.tool_use_id)) return true;
    return false;
}

// Cuts the text at each opening tag, so that several notifications in one text each end their own
// task. The piece before the first tag is searched too, which also covers a text that has only the
// inner tags.
void end_notified_tasks(SessionSummary& summary, std::string_view text) {
    constexpr std::string_view tag = "<task-notification>";
    size_t start = 0;
    while (true) {
        size_t next = text.find(tag, start);
        std::string_view piece = text.substr(start, next == std::string_view::npos ? next : next - start);
        auto tool_use = tag_text(piece, "tool-use-id");
        auto task = tag_text(piece, "task-id");
        // Either id is enough to end a task. Empty ids are left out of the comparison, since a
        // task still waiting for its result has an empty task id.
        std::erase_if(summary.background_tasks, [&](const BackgroundTask& t) {
            return (tool_use && !tool_use->empty() && t.tool_use_id == *tool_use) ||
                   (task && !task->empty() && !t.task_id.empty() && t.task_id == *task);
        });
        if (next == std::string_view::npos) break;
        start = next + tag.size();
    }
}

void track_blocks(SessionSummary& summary, JsonView root) {
    auto message = claude_sessions_events_line::member(root, "message");
    auto content = message ? claude_sessions_events_line::member(*message, "content") : std::nullopt;
    if (!content || !content->is_array()) return;
    // Stays 0 when the line has no readable time or one not later than 1970.
    uint64_t time = 0;
    if (auto stamp = claude_sessions_events_line::string_member(root, "timestamp")) {
        auto ms = claude_sessions_time::parse_timestamp_ms(*stamp);
        if (ms && *ms > 0) time = static_cast<uint64_t>(*ms);
    }
    auto& tasks = summary.background_tasks;
    simdjson::dom::array blocks = content->get_array().value_unsafe();
    for (JsonView block : blocks) {
        auto type = claude_sessions_events_line::string_member(block, "type");
        if (type == "tool_use") {
            auto input = claude_sessions_events_line::member(block, "input");
            auto id = claude_sessions_events_line::string_member(block, "id");
            if (!input || !claude_sessions_events_line::true_member(*input, "run_in_background") || !id || id->empty())
                continue;
            // A launch seen twice keeps its first entry, with the time and task id already stored.
            bool known = std::any_of(tasks.begin(), tasks.end(), [&](const auto& t) { return t.tool_use_id == *id; });
            if (!known) tasks.push_back({std::string(*id), "", time});
        } else if (type == "tool_result") {
            auto tool_use_id = claude_sessions_events_line::string_member(block, "tool_use_id");
            if (!tool_use_id) continue;
            // A task that already has its id is not found here, so a repeated result can neither
            // rename nor remove it.
            auto task = std::find_if(tasks.begin(), tasks.end(),
                                     [&](const auto& t) { return t.task_id.empty() && t.tool_use_id == *tool_use_id; });
            if (task == tasks.end()) continue;
            if (claude_sessions_events_line::true_member(block, "is_error")) {
                // The erase invalidates the iterator, so the block must be left at once; the next
                // one searches afresh.
                tasks.erase(task);  // the launch failed
                continue;
            }
            std::string result;
            if (auto result_content = claude_sessions_events_line::member(block, "content")) {
                if (auto text = claude_sessions_events_line::as_string(*result_content)) {
                    result = *text;
                } else {
                    bool first = true;
                    for (std::string_view text : claude_sessions_events_text::block_texts(*result_content)) {
                        if (!first) result.push_back('\n');
                        first = false;
                        result.append(text);
                    }
                }
            }
            std::optional<std::string> id = id_after_marker(result);
            // The call's own id stands in when the result names none. The task id must not stay
            // empty, or the task would go on counting as waiting for its result.
            task->task_id = id && !id->empty() ? *id : task->tool_use_id;
        }
    }
}

void track_tasks(SessionSummary& summary, LineDoc& line) {
    bool has_tasks = !summary.background_tasks.empty();
    // A launch matters even with an empty list, but notifications and results only when there is a
    // task to change. The scan over the waiting tasks stands last, so it runs only for lines that
    // hold a tool result.
    bool worth_parsing = line.has(Needle::run_in_background) ||
                         (has_tasks && line.has(Needle::task_notification_tag)) ||
                         (has_tasks && line.has(Needle::tool_result_word) && awaits_result_in(summary, line.text()));
    if (!worth_parsing) return;
    auto root = line.root();
    if (!root) return;

    auto origin = claude_sessions_events_line::member(*root, "origin");
    auto attachment = claude_sessions_events_line::member(*root, "attachment");
    // A notification is known by its origin or by its attachment; the text is then the message
    // content if that is a string, otherwise the attachment's prompt.
    bool notification =
        (origin && claude_sessions_events_line::string_member(*origin, "kind") == "task-notification") ||
        (attachment && claude_sessions_events_line::string_member(*attachment, "commandMode") == "task-notification");
    if (notification) {
        std::string_view text;
        auto message = claude_sessions_events_line::member(*root, "message");
        auto content = message ? claude_sessions_events_line::member(*message, "content") : std::nullopt;
        if (auto direct = content ? claude_sessions_events_line::as_string(*content) : std::nullopt) text = *direct;
        else if (auto prompt =
                     attachment ? claude_sessions_events_line::string_member(*attachment, "prompt") : std::nullopt)
            text = *prompt;
        end_notified_tasks(summary, text);
    }
    track_blocks(summary, *root);
    auto& tasks = summary.background_tasks;
    // Drops the oldest launches, which stand in front. The size check keeps the subtraction from
    // reaching before the start of the list.
    if (tasks.size() > claude_sessions_records::max_background_tasks)
        tasks.erase(tasks.begin(), tasks.end() - claude_sessions_records::max_background_tasks);
}

void track_busy(SessionSummary& summary, LineDoc& line) {
    if (!may_decide_busy(line)) return;
    // Without a verdict the flag keeps its value from earlier lines.
    if (std::optional<bool> busy = busy_verdict(line)) summary.busy = *busy;
}

}  // namespace

bool may_decide_busy(LineDoc& line) {
    // System records that close a turn ("turn_duration") pass this gate too, or a finished session would
    // keep showing as running.
    return line.has(Needle::type_user) || line.has(Needle::type_assistant) || line.has(Needle::stop_hook_summary) ||
           line.has(Needle::turn_duration);
}

// Tells whether the session is still working after this line. An assistant message without a stop
// reason, or stopped for "tool_use", has more to come, while one with another reason such as
// "end_turn" ends the turn. A user line means an answer is due unless it records an interruption.
// Other lines give no verdict.
std::optional<bool> busy_verdict(LineDoc& line) {
    auto head = line.head();
    if (!head) return std::nullopt;
    if (head->type == "assistant")
        return !head->message || !head->message->stop_reason || *head->message->stop_reason == "tool_use";
    if (head->type == "user") return !line.has(Needle::request_interrupted);
    if (head->type == "system" && (head->subtype == "turn_duration" || head->subtype == "stop_hook_summary"))
        return false;
    return std::nullopt;
}

// Leaves the busy flag untouched, unlike track_background_tasks.
void track_tasks_only(SessionSummary& summary, LineDoc& line) { track_tasks(summary, line); }

std::optional<std::string_view> tag_text(std::string_view text, std::string_view tag) {
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    size_t start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    std::string_view part =
        text.substr(start, text.find(open, start) == std::string_view::npos ? std::string_view::npos
                                                                            : text.find(open, start) - start);
    // Without a closing tag, find gives npos and the whole part is kept.
    return utf8::trim(part.substr(0, part.find(close)));
}

void track_background_tasks(SessionSummary& summary, LineDoc& line) {
    track_tasks(summary, line);
    track_busy(summary, line);
}

void track_background_tasks(SessionSummary& summary, std::string_view line) {
    LineDoc doc(line);
    track_background_tasks(summary, doc);
}

// The markers are tried in order, so "with ID: " wins even when "agentId: " stands earlier in the
// text. From "with ID: b12. Running" comes "b12". A marker followed directly by a delimiter gives
// an empty string, not none, so callers must check for both.
std::optional<std::string> id_after_marker(std::string_view result) {
    for (std::string_view marker : {std::string_view("with ID: "), std::string_view("agentId: ")}) {
        size_t found = result.find(marker);
        if (found == std::string_view::npos) continue;
        std::string_view rest = result.substr(found + marker.size());
        // With no second marker, find returns npos, the largest value, and the minimum falls back
        // to the end of the text.
        size_t end = std::min(rest.find(marker), rest.size());
        for (size_t i = 0; i < end;) {
            utf8::Decoded d = utf8::decode_at(rest, i);
            if (rest[i] == ',' || rest[i] == '.' || (d.ok && utf8::is_white_space(d.code))) {
                end = i;
                break;
            }
            // Moves by whole characters, so that white space outside ASCII is recognised as well.
            i += d.length;
        }
        return std::string(rest.substr(0, end));
    }
    return std::nullopt;
}

}  // namespace claude_sessions_told_background
