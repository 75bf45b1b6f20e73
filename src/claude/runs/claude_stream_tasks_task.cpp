/*
 * Keeps the run state of a turn's tasks in the tracker's map and turns changes to background tasks
 * into snapshots for the wire. A task from new_task enters the map through track_task, and
 * update_task then moves its status and output. update_task reports a change but queues nothing
 * itself; note_change appends the snapshot to the tracker's changed list.
 */
#include "claude/runs/claude_stream_tasks_task.hpp"

#include "claude/sessions/claude_sessions_events_text.hpp"
#include "claude/cli/claude_stream_fail.hpp"

namespace claude_stream_tasks_task {
namespace {

// Skips UTF-8 continuation bytes (10xxxxxx), so a cut moves forward and drops a split character
// whole.
size_t forward_to_boundary(std::string_view text, size_t index) {
    while (index < text.size() && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) ++index;
    return index;
}

}  // namespace

uint64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

StreamTask new_task(const TaskTracker& tracker, std::string kind, bool background) {
    StreamTask task;
    task.kind = std::move(kind);
    task.background = background;
    task.started = tracker.clock->steady_now();
    return task;
}

void track_task(TaskTracker& tracker, const std::string& key, StreamTask task) {
    // A key tracked again keeps its clock, status and output, while its kind and texts come from
    // the new task.
    if (auto old = tracker.task_map.find(key); old != tracker.task_map.end()) {
        const StreamTask& was = old->second;
        task.ended = was.ended;
        task.duration_ms = was.duration_ms;
        task.output = was.output;
        task.started = was.started;
        task.status = was.status;
        task.background = task.background || was.background;
    }
    tracker.task_map[key] = std::move(task);
    note_change(tracker, key, true);
}

bool update_task(StreamTask& task, std::string_view status, std::optional<std::string> output,
                 std::chrono::steady_clock::time_point now) {
    // Output equal to what is stored is dropped here, so repeating it does not count as a change.
    if (output && *output == task.output) output.reset();
    bool changed = status != task.status || output.has_value();
    if (output) task.output = std::move(*output);
    if (status != "running") {
        // Only the first end fixes the duration: completed after 2000 ms, then failed at 5000 ms,
        // stays 2000. Going back to "running" clears the flag, and the next end measures again
        // from the original start.
        if (!task.ended) {
            task.duration_ms = elapsed_ms(task.started, now);
            task.ended = true;
        }
    } else {
        task.ended = false;
    }
    task.status = std::string(status);
    return changed;
}

void note_change(TaskTracker& tracker, const std::string& key, bool changed) {
    if (!changed) return;
    auto found = tracker.task_map.find(key);
    // Foreground tasks stay in the map but are never queued.
    if (found == tracker.task_map.end() || !found->second.background) return;
    tracker.changed.push_back(task_snapshot(key, found->second, tracker.clock->steady_now()));
}

SessionTask task_snapshot(const std::string& key, const StreamTask& task, std::chrono::steady_clock::time_point now) {
    SessionTask snapshot;
    snapshot.set_id(key);
    snapshot.set_description(std::string(claude_sessions_events_text::first_chars(task.description, line_max_chars)));
    snapshot.set_command(task.detail);
    snapshot.set_status(task.status == "failed" ? 3 : task.status == "running" ? 1 : 2);
    snapshot.set_elapsed_ms(task.ended ? task.duration_ms : elapsed_ms(task.started, now));
    snapshot.set_host_text(task.output);
    snapshot.set_host_text_long(task.output.size() > output_keep_bytes - 1);
    return snapshot;
}

std::optional<std::string> resolve_task_key(const TaskTracker& tracker, std::string_view id) {
    std::string key(id);
    // An alias wins over a task of the same key, and its target is returned without a check that
    // it is in the map.
    if (auto alias = tracker.aliases.find(key); alias != tracker.aliases.end()) return alias->second;
    if (tracker.task_map.contains(key)) return key;
    return std::nullopt;
}

std::string_view status_word(std::string_view text) {
    if (text == "completed") return "completed";
    if (text == "failed" || text == "killed" || text == "stopped") return "failed";
    return "running";
}

std::string output_tail(std::string_view text) {
    size_t start = text.size() > output_read_bytes ? forward_to_boundary(text, text.size() - output_read_bytes) : 0;
    // Masking precedes the final cut, so a token crossing that cut is still seen with text before
    // it. For 5000 plain bytes, reading starts at 648 and the last 4096 are kept.
    std::string masked = claude_stream_fail::mask_tokens(text.substr(start));
    if (masked.size() <= output_keep_bytes) return masked;
    return masked.substr(forward_to_boundary(masked, masked.size() - output_keep_bytes));
}

std::string clip_line(std::string_view text) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string joined = claude_sessions_events_text::join_white_space(line);
        if (!joined.empty()) {
            // Masked before shortening, since a token cut at the limit might no longer be
            // recognised.
            std::string masked = claude_stream_fail::mask_tokens(joined);
            return std::string(claude_sessions_events_text::first_chars(masked, line_max_chars));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace claude_stream_tasks_task
