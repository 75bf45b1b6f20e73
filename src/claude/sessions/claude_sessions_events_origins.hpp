#pragma once
// User and attachment records that the person did not type: scheduled tasks that fired, messages from
// other sessions, background-task notifications, compaction summaries and interruption markers, each
// turned into an origin event (a tool-kind event named by its origin word). Any thread; pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/sessions/claude_sessions_events_line.hpp"
#include "claude/sessions/claude_sessions_records.hpp"

namespace claude_sessions_events_origins {

using claude_sessions_records::TranscriptEvent;

inline constexpr std::string_view origin_scheduled = "murmurly_scheduled";
inline constexpr std::string_view origin_received = "murmurly_received";
inline constexpr std::string_view origin_task = "murmurly_task";
inline constexpr std::string_view origin_compact = "murmurly_compact";
inline constexpr std::string_view origin_interrupted = "murmurly_interrupted";

// The text an origin is read from: the content's text(s), or for Empty content the attachment's "prompt".
std::string prompt_source_text(const claude_sessions_events_line::MessageContent& content,
                               std::optional<claude_sessions_events_line::JsonView> attachment);

// A queued prompt the person typed while a turn ran.
bool is_queued_human_prompt(std::optional<claude_sessions_events_line::JsonView> attachment);

TranscriptEvent scheduled_task_origin(std::string_view text);
// One event per cross-session message in the text; at least one.
std::vector<TranscriptEvent> cross_session_message(std::string_view text, std::optional<std::string_view> fallback);
// One event per task notification in the text; possibly none.
std::vector<TranscriptEvent> task_notification_origins(std::string_view text);
TranscriptEvent task_notification_origin(std::string_view section);
TranscriptEvent compact_origin(std::string_view text);
std::optional<TranscriptEvent> interrupted_origin(const claude_sessions_events_line::MessageContent& content);

// The event of an origin word: label on one line (at most 200 characters, not masked), body as a masked
// tool output of at most 8192 bytes.
TranscriptEvent origin_event(std::string_view word, std::string_view label, std::string_view body);

// The value of ` name="…"` in a tag's head, as written.
std::optional<std::string_view> tag_attribute(std::string_view head, std::string_view name);

// One round of decoding &quot; &lt; &gt; &#39; &amp;.
std::string unescape_entities(std::string_view text);

}  // namespace claude_sessions_events_origins
