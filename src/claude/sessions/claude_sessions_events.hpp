#pragma once
// One transcript line to what the rest of the agent host needs: a cheap substring filter decides whether
// the line may matter, the record parser reads it into the facts it contributes, and the fold applies the
// facts to the session's summary and, when a caller collects them, appends the record's events.
// Synchronous, no locks of its own: callers hold whatever protects the summary and the list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claude/sessions/claude_sessions_events_line.hpp"
#include "claude/sessions/claude_sessions_events_origins.hpp"
#include "claude/sessions/claude_sessions_events_text.hpp"
#include "claude/sessions/claude_sessions_records.hpp"

namespace claude_sessions_events {

using claude_sessions_records::ImageRef;
using claude_sessions_records::SessionSummary;
using claude_sessions_records::ToolResult;
using claude_sessions_records::TranscriptEvent;

// What one record contributes; handed from the parser to the fold.
struct RecordFacts {
    std::string uuid;
    std::string cwd;
    std::vector<ImageRef> images;  // of the prompt
    // Events in record order with their keys (a tool call's "id", else empty); no id or time yet.
    std::vector<std::pair<std::string, TranscriptEvent>> events;
    std::vector<ToolResult> tool_results;
    std::optional<std::string> custom_title;
    std::optional<std::string> ai_title;
    std::optional<std::string> summary;
    std::optional<std::string> prompt;  // masked
    bool prompt_is_command = false;
    std::optional<std::string> reply_text;  // masked
    bool counted = false;                   // a counted assistant message: model and context_tokens below apply
    std::string model;
    uint64_t context_tokens = 0;
    uint64_t time_ms = 0;
    bool queued = false;
};

// Whether the line may matter, by substring tests on the raw line only.
bool line_may_matter(std::string_view line, bool collecting, bool cwd_unknown);
bool line_may_matter(claude_sessions_events_line::LineDoc& line, bool collecting, bool cwd_unknown);

// The facts of a readable record; none when the line is not one (not JSON, trailing text, a wrong kind,
// a key given twice). `collecting` is true when the caller keeps events. Without `outputs`, a tool result
// holds only its tool_use id: its text, flags and images are left to be read again from the line when
// they are wanted (output_of).
std::optional<RecordFacts> parse_transcript_record(std::string_view line, bool collecting, std::string_view home);
std::optional<RecordFacts> parse_transcript_record(claude_sessions_events_line::LineDoc& line, bool collecting,
                                                   std::string_view home, bool outputs = true);

// The record's `index`-th tool result in full, as a fold with outputs applies it; none when the line does
// not hold that many.
std::optional<ToolResult> output_of(claude_sessions_events_line::LineDoc& line, std::string_view home, size_t index);

// The part of a record's facts that a fold without events uses: the same as reading the record with
// `collecting` false, except that a reply is marked by an empty text (such a fold only counts it).
RecordFacts plain_part(const RecordFacts& facts);

// Applies the facts to the summary and appends the record's events to `events` when given. A record
// already folded (same uuid) adds no events a second time. `answered`, when given, gets for each event that
// took one of the record's tool results the event's index and the result's index in the record.
void apply_transcript_event(SessionSummary& summary, RecordFacts facts, std::vector<TranscriptEvent>* events,
                            std::vector<std::pair<size_t, size_t>>* answered = nullptr);

// Removes and returns an open tool call.
std::optional<claude_sessions_records::OpenToolCall> take_tool_call(claude_sessions_records::ToolCalls& tool_calls,
                                                                    std::string_view tool_use_id);

// The desktop application's display name for a key (an MCP server name, a session it names), when it
// knows one. Installed once at start-up by the module that reads the desktop application's metadata;
// until then no names are known.
using DesktopNameLookup = std::optional<std::string> (*)(std::string_view home, std::string_view key);
void set_desktop_name_lookup(DesktopNameLookup lookup);

}  // namespace claude_sessions_events
