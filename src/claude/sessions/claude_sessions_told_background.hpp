#pragma once
// Background tasks and the busy flag, as a transcript tells them: a tool call asked to run in the
// background starts a task, its result names it, a task notification ends it; the last assistant, user
// or turn-closing system record says whether a turn is running. Any thread; changes only the summary given.

#include <optional>
#include <string>
#include <string_view>

#include "claude/sessions/claude_sessions_events_line.hpp"
#include "claude/sessions/claude_sessions_records.hpp"

namespace claude_sessions_told_background {

// Sees every complete UTF-8 line a reader consumes, records or not.
void track_background_tasks(claude_sessions_records::SessionSummary& summary, std::string_view line);
// The same on a line whose document the caller shares with the other readers of the line.
void track_background_tasks(claude_sessions_records::SessionSummary& summary,
                            claude_sessions_events_line::LineDoc& line);

// The two halves of the tracking, for a reader that judges the busy flag only on the lines that decide it:
// the background tasks alone; whether a line may set the busy flag (a substring test); and what it sets the
// flag to, none when the line leaves it as it is. The flag is what the last line with a verdict says.
void track_tasks_only(claude_sessions_records::SessionSummary& summary, claude_sessions_events_line::LineDoc& line);
bool may_decide_busy(claude_sessions_events_line::LineDoc& line);
std::optional<bool> busy_verdict(claude_sessions_events_line::LineDoc& line);

// The id that follows "with ID: " or "agentId: " in a launch result, up to white space, ",", "." or the
// marker again; the first marker found decides even when its id is empty.
std::optional<std::string> id_after_marker(std::string_view result);

// The trimmed text after the first "<tag>" up to the next "<tag>", cut at "</tag>" when there is one.
std::optional<std::string_view> tag_text(std::string_view text, std::string_view tag);

}  // namespace claude_sessions_told_background
