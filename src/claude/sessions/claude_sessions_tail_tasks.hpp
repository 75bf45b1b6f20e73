#pragma once
// The state kept for a session the agent service watches: where its transcript stands, the folded summary,
// the tool calls still waiting for their results, the last row sent, and the session's background tasks
// (kept with their commands, times and ends, up to 50). Built from the whole transcript, then advanced by
// the transcript watcher. Blocking functions run on a blocking worker; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claude/proto/claude_proto.hpp"
#include "claude/sessions/claude_leveldb.hpp"
#include "claude/sessions/claude_sessions_list.hpp"
#include "claude/sessions/claude_sessions_read.hpp"
#include "claude/sessions/claude_sessions_records.hpp"

namespace claude_sessions_tail_tasks {

inline constexpr size_t tasks_max = 50;
inline constexpr size_t open_calls_max = 32;
inline constexpr size_t description_max_chars = 200;
inline constexpr size_t command_max_bytes = 2048;
// The desktop application's facts are read again only after this long: that read opens its storage.
inline constexpr int64_t facts_fresh_ms = 9'999;

enum TaskStatus : int32_t { running = 1, completed = 2, ended = 3 };

struct TailTask {
    std::string tool_use_id;  // never empty
    std::string task_id;      // empty until the launch's result is seen
    std::string description;  // masked, at most 200 characters
    std::string command;      // masked, at most 2048 bytes
    uint64_t started_ms = 0;  // 0 when the launch had no readable time
    uint64_t ended_ms = 0;    // 0 while running
    int32_t status = running;
    bool operator==(const TailTask&) const = default;
};

struct TailTasks {
    std::vector<TailTask> tasks;  // launch order, oldest first
    bool changed = false;         // set on every change, cleared by whoever sends the list
};

struct SessionWatchState {
    std::string session_id;
    claude_sessions_list::TranscriptRoots roots;
    claude_sessions_list::TranscriptFile transcript;
    // The fold with events (its tool_calls point into open_calls) and the plain fold that rows are built from.
    claude_sessions_records::SessionSummary summary;
    claude_sessions_records::SessionSummary plain;
    std::vector<std::pair<std::string, claude_sessions_records::TranscriptEvent>> open_calls;
    TailTasks tasks;
    // The last row built, its three time fields zeroed.
    std::optional<claude_proto::SessionRow> row;
    std::optional<claude_leveldb::DesktopSessionFacts> facts;
    uint64_t read_size = 0;
    uint64_t read_mtime = 0;
    uint64_t offset = 0;
    uint64_t lines = 0;
    int64_t facts_ms = 0;
    uint64_t reported_lines = 0;
    // The file read and the bytes before `offset`: a transcript replaced by another file is never read on.
    std::optional<claude_sessions_read::ResumeMark> mark;
};

// Builds the state from the whole transcript; "unreadable" or "unknown" (a session of this program's own
// run folders).
std::expected<SessionWatchState, std::string> read_session_tasks(const claude_sessions_list::TranscriptRoots& roots,
                                                                 const claude_sessions_list::TranscriptFile& file);

// Follows the background tasks of one complete line (trailing white space removed).
void scan_line_for_tasks(TailTasks& tasks, std::string_view line);

// Scans the complete lines of [from, to) for tasks, skipping those longer than `line_cap` with their LF;
// errors end the scan quietly.
void scan_file_for_tasks(const std::filesystem::path& path, uint64_t from, uint64_t to, TailTasks& tasks,
                         uint64_t line_cap = claude_sessions_read::line_cap_bytes);

// The trimmed text after the first "<tag>" up to the next "<tag>", cut at "</tag>".
std::optional<std::string_view> tag_text(std::string_view text, std::string_view tag);

// The open tool calls of the fold, kept when they point into `events` (the last 32 by index), with the
// fold's indexes renumbered to their places in the kept list; the others leave the fold.
std::vector<std::pair<std::string, claude_sessions_records::TranscriptEvent>> keep_open_calls(
    claude_sessions_records::SessionSummary& summary,
    const std::vector<claude_sessions_records::TranscriptEvent>& events);

// The session's row; the desktop facts are looked up again when older than 10 s.
claude_proto::SessionRow session_row_for(SessionWatchState& state);
claude_proto::SessionRow session_row_for(SessionWatchState& state, int64_t now_ms);

// Stores the row (time fields zeroed); true when it differs from the one stored before.
bool row_changed(SessionWatchState& state, const claude_proto::SessionRow& row);

// The tasks frame of the watcher: newest task first, durations up to `now_ms`.
claude_proto::AgentSessionTasks tasks_frame(const SessionWatchState& state, uint64_t now_ms);

}  // namespace claude_sessions_tail_tasks
