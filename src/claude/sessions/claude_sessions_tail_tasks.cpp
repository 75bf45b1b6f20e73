/*
 * Builds the state for watching one session and the messages made from it. read_session_tasks
 * brings the session's page cache entry up to date, copies its summaries and open tool calls into
 * a SessionWatchState, then scans the same bytes of the file for background tasks. Each scanned
 * line may launch a task, give it its id from the tool result, or end it by a notification, and
 * tasks_frame turns the list into a message. session_row_for and row_changed make the session's
 * row and tell whether it differs from the last one. The state has no lock of its own, so its user
 * must keep calls on it apart.
 */
#include "claude/sessions/claude_sessions_tail_tasks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clocks.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "claude/cli/claude_apps.hpp"
#include "claude/cli/claude_stream_fail.hpp"
#include "claude/sessions/claude_sessions_events.hpp"
#include "claude/sessions/claude_sessions_events_line.hpp"
#include "claude/sessions/claude_sessions_events_text.hpp"
#include "claude/sessions/claude_sessions_list_rows.hpp"
#include "claude/sessions/claude_sessions_read_cache.hpp"
#include "claude/sessions/claude_sessions_read_page.hpp"
#include "claude/sessions/claude_sessions_time.hpp"
#include "claude/sessions/claude_sessions_told_background.hpp"

namespace claude_sessions_tail_tasks {
namespace {

namespace line_json = claude_sessions_events_line;
using claude_sessions_records::SessionSummary;
using claude_sessions_records::TranscriptEvent;
using line_json::JsonView;

// These are matched against the raw line before any JSON is parsed. The launch text has no space
// after its colon, so only JSON written that way is noticed.
constexpr std::string_view launch_text = "\"run_in_background\":true";
constexpr std::string_view notification_text = "<task-notification>";
constexpr std::string_view result_text = "\"tool_result\"";

// An empty task id means that the launch's result has not been seen. Once take_result fills it in,
// lines with that call's id no longer pass this test.
bool awaits_result_in(const TailTasks& tasks, std::string_view line) {
    for (const TailTask& task : tasks.tasks)
        if (task.task_id.empty() && line_json::contains(line, task.tool_use_id)) return true;
    return false;
}

// The record must be marked as a notification by its origin or its attachment; the tag alone, as
// in a prompt that quotes it, ends no task. `time` may be 0 when the record has no usable
// timestamp.
void take_notification(TailTasks& tasks, JsonView root, uint64_t time) {
    auto origin = line_json::member(root, "origin");
    auto attachment = line_json::member(root, "attachment");
    bool notified = origin && line_json::string_member(*origin, "kind") == "task-notification";
    if (!notified && attachment) notified = line_json::string_member(*attachment, "commandMode") == "task-notification";
    if (!notified) return;
    std::string_view text;
    auto message = line_json::member(root, "message");
    if (auto content = message ? line_json::string_member(*message, "content") : std::nullopt) text = *content;
    else if (auto prompt = attachment ? line_json::string_member(*attachment, "prompt") : std::nullopt) text = *prompt;
    size_t start = 0;
    // One text may hold several notifications, so it is cut at each opening tag:
    // "<task-notification>A<task-notification>B" gives an empty piece, then "A", then "B". Each
    // piece is matched by itself, which keeps one task's status from being given to another.
    while (true) {
        size_t next = text.find(notification_text, start);
        std::string_view piece = text.substr(start, next == std::string_view::npos ? next : next - start);
        auto tool_use = tag_text(piece, "tool-use-id");
        auto task_id = tag_text(piece, "task-id");
        auto status = tag_text(piece, "status");
        // Either id is enough, since a notification can name the call or the task. A task still
        // without an id can be found only by its call.
        auto named = std::find_if(tasks.tasks.begin(), tasks.tasks.end(), [&](const TailTask& task) {
            return (tool_use && task.tool_use_id == *tool_use) ||
                   (task_id && !task.task_id.empty() && task.task_id == *task_id);
        });
        if (named != tasks.tasks.end()) {
            // Any status other than "completed", a missing one included, counts as ended.
            named->status = status == "completed" ? completed : ended;
            named->ended_ms = time;
            tasks.changed = true;
        }
        if (next == std::string_view::npos) break;
        start = next + notification_text.size();
    }
}

// Matches a result to a launch still waiting for one; results of other calls, and a second result
// for the same call, change nothing.
void take_result(TailTasks& tasks, JsonView block) {
    auto tool_use_id = line_json::string_member(block, "tool_use_id");
    if (!tool_use_id) return;
    auto task = std::find_if(tasks.tasks.begin(), tasks.tasks.end(),
                             [&](const TailTask& t) { return t.task_id.empty() && t.tool_use_id == *tool_use_id; });
    if (task == tasks.tasks.end()) return;
    std::string result;
    if (auto content = line_json::member(block, "content")) {
        if (auto text = line_json::as_string(*content)) result = *text;
        else if (content->is_array()) {
            bool first = true;
            // The content may be a list of blocks instead of one string; their texts are joined by
            // line feeds so that the marker search sees a single text.
            for (std::string_view piece : claude_sessions_events_text::block_texts(*content)) {
                if (!first) result += '\n';
                result += piece;
                first = false;
            }
        }
    }
    std::optional<std::string> id = claude_sessions_told_background::id_after_marker(result);
    // Falling back to the call's id keeps the task id from staying empty, which would leave the
    // task waiting for a result.
    task->task_id = id && !id->empty() ? *id : task->tool_use_id;
    if (line_json::true_member(block, "is_error")) {
        task->status = ended;
        // A launch that failed never ran: ending it at its start makes tasks_frame give it a
        // duration of 0.
        task->ended_ms = task->started_ms;
    }
    tasks.changed = true;
}

// Adds a task for a tool call whose input asks to run in the background. Calls without an id are
// passed over, as no result could be matched to them.
void take_launch(TailTasks& tasks, JsonView block, uint64_t time) {
    auto input = line_json::member(block, "input");
    auto id = line_json::string_member(block, "id");
    if (!input || !line_json::true_member(*input, "run_in_background") || !id || id->empty()) return;
    // The same call may appear again in the file; a second entry would split its result and its
    // notification between two tasks.
    if (std::any_of(tasks.tasks.begin(), tasks.tasks.end(), [&](const TailTask& t) { return t.tool_use_id == *id; }))
        return;
    TailTask task;
    task.tool_use_id = std::string(*id);
    // Tokens are masked before the text is shortened, since a token cut in half might not be
    // recognised.
    if (auto description = line_json::string_member(*input, "description"))
        task.description = std::string(claude_sessions_events_text::first_chars(
            claude_stream_fail::mask_tokens(*description), description_max_chars));
    std::optional<std::string_view> command = line_json::string_member(*input, "command");
    if (!command) command = line_json::string_member(*input, "prompt");
    if (command) task.command = claude_sessions_events_text::cut_masked(*command, command_max_bytes).text;
    task.started_ms = time;
    tasks.tasks.push_back(std::move(task));
    // Tasks are added one at a time at the end, so erasing the first one is enough to hold the
    // limit, and it drops the oldest launch whether or not it has ended.
    if (tasks.tasks.size() > tasks_max) tasks.tasks.erase(tasks.tasks.begin());
    tasks.changed = true;
}

}  // namespace

std::optional<std::string_view> tag_text(std::string_view text, std::string_view tag) {
    return claude_sessions_told_background::tag_text(text, tag);
}

// Takes one line without its line feed. The text tests come first because parsing every line of a
// long transcript would be slow, and a tool result is worth parsing only while a task waits for
// it.
void scan_line_for_tasks(TailTasks& tasks, std::string_view line) {
    bool worth = line_json::contains(line, launch_text) || line_json::contains(line, notification_text) ||
                 (line_json::contains(line, result_text) && awaits_result_in(tasks, line));
    if (!worth) return;
    line_json::LineDoc doc(line);
    std::optional<JsonView> root = doc.root();
    if (!root) return;
    // 0 stands for an unknown time, also when the stamp is unreadable or not after 1970.
    uint64_t time = 0;
    if (auto stamp = line_json::string_member(*root, "timestamp")) {
        auto ms = claude_sessions_time::parse_timestamp_ms(*stamp);
        if (ms && *ms > 0) time = static_cast<uint64_t>(*ms);
    }
    // This comes before the content is checked to be a list, because a notification's content is a
    // plain string and the function returns below for those.
    take_notification(tasks, *root, time);
    auto message = line_json::member(*root, "message");
    auto content = message ? line_json::member(*message, "content") : std::nullopt;
    if (!content || !content->is_array()) return;
    simdjson::dom::array blocks = content->get_array().value_unsafe();
    for (JsonView block : blocks) {
        auto type = line_json::string_member(block, "type");
        if (type == "tool_result") take_result(tasks, block);
        else if (type == "tool_use") take_launch(tasks, block, time);
    }
}

// Scans the lines between `from` and `to`. `from` must be the start of a line, and a last line
// whose line feed lies at or past `to` is left out. Errors are not reported: tasks found before a
// failed read stay in the list.
void scan_file_for_tasks(const std::filesystem::path& path, uint64_t from, uint64_t to, TailTasks& tasks,
                         uint64_t line_cap) {
    if (to <= from) return;
    auto file = files::open_regular(path, files::FinalLink::refuse);
    if (!file) return;
    std::string buffer(claude_sessions_read::read_buffer_bytes, '\0');
    std::string line;
    bool skipping = false;  // inside a line longer than the cap
    uint64_t at = from;
    while (at < to) {
        // Never reads past `to`: with 300,000 bytes to go, the reads ask for 262,144 and then, if
        // that came back whole, 37,856.
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - at));
        ssize_t got = ::pread(file->get(), buffer.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        std::string_view chunk(buffer.data(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
        while (!chunk.empty()) {
            size_t feed = chunk.find('\n');
            std::string_view piece = chunk.substr(0, feed == std::string_view::npos ? chunk.size() : feed + 1);
            chunk.remove_prefix(piece.size());
            if (!skipping) {
                line.append(piece);
                // The line feed counts towards the cap: with a cap of 10, nine characters and a
                // line feed pass and ten do not. Testing after each piece bounds the memory held
                // to the cap plus one buffer.
                if (line.size() > line_cap) {
                    line.clear();
                    // If the piece that went over the cap ended the line, the next piece starts a
                    // new one; otherwise everything up to the next line feed is passed over.
                    skipping = feed == std::string_view::npos;
                    continue;
                }
            }
            // The chunk ended inside a line, so what was gathered waits in `line` for the next
            // read.
            if (feed == std::string_view::npos) continue;
            if (skipping) {
                skipping = false;
                continue;
            }
            if (utf8::is_valid(line)) {
                std::string_view text = line;
                while (!text.empty() &&
                       (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
                    text.remove_suffix(1);
                scan_line_for_tasks(tasks, text);
            }
            line.clear();
        }
    }
}

// Picks the events of the open tool calls out of a full event list, so that the watch state need
// not hold the whole list. `summary` is changed to fit: its calls now index the returned list.
std::vector<std::pair<std::string, TranscriptEvent>> keep_open_calls(SessionSummary& summary,
                                                                     const std::vector<TranscriptEvent>& events) {
    std::vector<std::pair<std::string, claude_sessions_records::OpenToolCall>> calls(summary.tool_calls.begin(),
                                                                                     summary.tool_calls.end());
    // Order of index is order in the transcript, so the calls past the limit that get dropped are
    // the oldest.
    std::stable_sort(calls.begin(), calls.end(),
                     [](const auto& a, const auto& b) { return a.second.index < b.second.index; });
    const size_t first_candidate = calls.size() > open_calls_max ? calls.size() - open_calls_max : 0;
    std::vector<std::pair<std::string, TranscriptEvent>> kept;
    for (size_t i = 0; i < calls.size(); ++i) {
        const auto& [id, call] = calls[i];
        if (i >= first_candidate && call.index < events.size()) {
            // The new index must be taken before the event is appended. Calls at events 5, 40 and
            // 90, all kept, become 0, 1 and 2.
            summary.tool_calls[id].index = kept.size();
            kept.emplace_back(id, claude_sessions_read_page::clone_event(events[call.index]));
        } else {
            claude_sessions_events::take_tool_call(summary.tool_calls, id);
        }
    }
    return kept;
}

// Fails with "unreadable" when the transcript cannot be read and with "unknown" when the session
// belongs to one of the program's own run folders.
std::expected<SessionWatchState, std::string> read_session_tasks(const claude_sessions_list::TranscriptRoots& roots,
                                                                 const claude_sessions_list::TranscriptFile& file) {
    SessionWatchState state;
    std::list<claude_sessions_read_page::PageEntry> dropped;
    {
        // The page answers' cache: a session whose page was just read costs no second read here.
        auto cache = claude_sessions_read_page::lock_page_cache();
        auto& entries = cache->entries;
        claude_sessions_read_page::PageEntry entry;
        const std::string key = file.path.string();
        if (auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.path == key; });
            found != entries.end()) {
            // The entry is out of the list while it is refreshed. If that fails it is not put
            // back, so a partly folded entry is never used again and the next read starts afresh.
            entry = std::move(*found);
            entries.erase(found);
        }
        // Must be worked out before the refresh, which overwrites the entry's size and time.
        const bool unchanged = entry.read && entry.size == file.size && entry.mtime_ms == file.mtime_ms;
        if (!claude_sessions_read_page::refresh_entry(entry, file, roots.home))
            return std::unexpected(std::string("unreadable"));
        // This takes the summary cache's lock while the page cache's is held, so code holding the
        // summary cache's lock must not wait for the page cache.
        if (!unchanged)
            claude_sessions_read_cache::store_session_state(
                key, {entry.size, entry.mtime_ms, entry.offset, entry.lines,
                      std::make_shared<const claude_sessions_records::SessionSummary>(entry.plain), entry.mark});
        state.summary = entry.summary;
        state.plain = entry.plain;
        // Works on the copy in `state`; the cached entry keeps its own indexes into its full event
        // list.
        state.open_calls = keep_open_calls(state.summary, entry.events);
        state.offset = entry.offset;
        state.lines = entry.lines;
        state.mark = entry.mark;
        entries.push_front(std::move(entry));
        dropped = claude_sessions_read_page::take_overflow(*cache);
    }
    // The block above ends first so that the page cache's lock is free while the dropped entries
    // are destroyed.
    claude_sessions_read_page::let_go(std::move(dropped));
    if (claude_sessions_list::is_own_run_folder(state.plain.cwd, roots.home))
        return std::unexpected(std::string("unknown"));
    state.session_id = file.session_id;
    state.roots = roots;
    state.transcript = file;
    state.read_size = file.size;
    state.read_mtime = file.mtime_ms;
    state.reported_lines = state.lines;
    // Stops at the offset the reader reached, so tasks and summary cover the same lines and a
    // later read can carry on both from there.
    scan_file_for_tasks(file.path, 0, state.offset, state.tasks);
    state.tasks.changed = !state.tasks.tasks.empty();
    // Stores the first row to compare later ones with. It comes last because the row is built from
    // the session id, roots and transcript set above.
    row_changed(state, session_row_for(state));
    return state;
}

claude_proto::SessionRow session_row_for(SessionWatchState& state) {
    return session_row_for(state, static_cast<int64_t>(clocks::now_ms()));
}

// Besides building the row, each call marks the session as seen. The desktop facts are looked up
// again only when older than facts_fresh_ms; a session not found there is remembered as such for
// as long.
claude_proto::SessionRow session_row_for(SessionWatchState& state, int64_t now_ms) {
    if (state.facts_ms == 0 || now_ms - state.facts_ms > facts_fresh_ms) {
        auto rows = claude_leveldb::desktop_session_rows(
            claude_apps::desktop_sessions_folder(std::filesystem::path(state.roots.home)));
        auto found = rows.find(state.session_id);
        state.facts = found == rows.end() ? std::nullopt : std::optional(std::move(found->second));
        state.facts_ms = now_ms;
    }
    claude_sessions_read_page::mark_session_seen(state.session_id);
    return claude_sessions_list_rows::cli_session_rows(state.transcript, state.plain, state.facts, state.roots.home,
                                                       now_ms);
}

// True for the first row and for one that differs from the last. The given row replaces the stored
// one, so a change is reported once, and the stored copy lacks its times and is fit only for
// comparing.
bool row_changed(SessionWatchState& state, const claude_proto::SessionRow& row) {
    claude_proto::SessionRow copy = row;
    // Fields 4, 17 and 18: the update, activity and seen times, which move without the session changing.
    copy.set_activity_ms(0);
    copy.set_last_ms(0);
    copy.set_seen_ms(0);
    bool changed = !state.row || state.row->SerializeAsString() != copy.SerializeAsString();
    state.row = std::move(copy);
    return changed;
}

// Lists the newest launch first. A task goes by its call's id until its own is known, so its id in
// the frame can change once.
claude_proto::AgentSessionTasks tasks_frame(const SessionWatchState& state, uint64_t now_ms) {
    claude_proto::AgentSessionTasks frame;
    frame.set_session_id(state.session_id);
    frame.set_host_mark(0);
    for (auto task = state.tasks.tasks.rbegin(); task != state.tasks.tasks.rend(); ++task) {
        auto* out = frame.add_tasks();
        out->set_id(task->task_id.empty() ? task->tool_use_id : task->task_id);
        out->set_description(task->description);
        out->set_command(task->command);
        out->set_status(task->status);
        // An unknown start time gives no duration rather than one reaching back to 1970.
        uint64_t end = task->ended_ms > 0 ? task->ended_ms : now_ms;
        // Started at 1,000 and ended at 4,500 gives 3,500; still running at 6,000 gives 5,000. The
        // comparison keeps an end before the start from wrapping to a huge unsigned number.
        out->set_elapsed_ms(task->started_ms > 0 && end > task->started_ms ? end - task->started_ms : 0);
    }
    return frame;
}

}  // namespace claude_sessions_tail_tasks
