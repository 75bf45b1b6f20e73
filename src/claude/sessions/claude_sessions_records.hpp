#pragma once
// The records every view of a CLI transcript shares: the displayable event, the session summary a
// transcript folds into, and their parts. Plain values; any thread (callers lock what they share).

#include "claude/sessions/claude_sessions_record_ids.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace claude_sessions_records {

// An image attached to a prompt or a tool result; the image itself is never kept.
// Wire fields: 1 id, 2 media_type, 3 width, 4 height, 5 size.
struct ImageRef {
    std::string id;  // the record's uuid, ".", the image's number within the record from 0
    std::string media_type;
    uint64_t size = 0;  // estimated decoded size in bytes
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const ImageRef&) const = default;
};

enum TranscriptEventKind : uint32_t {
    prompt = 1,  // a person's prompt, or a queued prompt
    reply = 2,   // the visible texts of a main-chain assistant record
    tool = 3,    // a tool call, or an origin event (scheduled, received, compact, interrupted, task)
};

// One displayable event of a session's transcript. Wire fields are numbered in declaration order, 1 to 12.
struct TranscriptEvent {
    std::string id;  // uuid for a record's first event, uuid + "#" + n for its n-th further event
    uint32_t kind = 0;
    std::string text;
    uint64_t time_ms = 0;
    std::string tool_name;
    std::string tool_label;
    uint64_t duration_ms = 0;
    std::string tool_output;
    std::string tool_command;
    bool tool_error = false;
    bool output_truncated = false;
    std::vector<ImageRef> images;
    bool operator==(const TranscriptEvent&) const = default;
};

// A tool result found in a user record.
struct ToolResult {
    std::string tool_use_id;
    std::string text;  // masked, at most 8192 bytes
    bool truncated = false;
    bool is_error = false;
    std::vector<ImageRef> images;
    bool operator==(const ToolResult&) const = default;
};

// A task the CLI started in the background.
struct BackgroundTask {
    std::string tool_use_id;  // never empty
    std::string task_id;      // empty until the launch's result is seen
    uint64_t started_ms = 0;
    bool operator==(const BackgroundTask&) const = default;
};

// An open tool call: where its event sits in the event list it was folded into. The event's id is kept so
// that a result only ever updates that very event, never whatever a later, different list holds there.
struct OpenToolCall {
    uint64_t index = 0;
    uint64_t time_ms = 0;
    std::string event_id;
    bool operator==(const OpenToolCall&) const = default;
};

inline constexpr uint32_t message_count_unknown = 4'294'967'295u;
inline constexpr size_t max_background_tasks = 16;

// Open tool calls by tool_use id, looked up by a borrowed id.
using ToolCalls = std::map<std::string, OpenToolCall, std::less<>>;

// What a transcript says of its session. It also holds the fold's memory (seen records, queued prompts,
// open tool calls), so a read that resumes must continue with the summary the earlier read produced.
struct SessionSummary {
    std::string cwd;
    std::string custom_title;
    std::string ai_title;
    std::string summary;
    std::string first_prompt;
    std::string model;
    std::vector<BackgroundTask> background_tasks;  // launch order, at most 16
    // Looked up once for each record of a read, so hashed: a tree of a long transcript's records costs a
    // cache miss at each of its levels.
    claude_sessions_record_ids::RecordIds seen_uuids;
    std::set<std::string> queued_prompts;
    ToolCalls tool_calls;  // by tool_use id
    uint64_t context_tokens = 0;
    uint32_t message_count = 0;  // message_count_unknown when summarised from two windows
    bool busy = false;
    bool operator==(const SessionSummary&) const = default;
};

}  // namespace claude_sessions_records
