#pragma once
// The artifacts the CLI published from this machine's sessions: each "Artifact" tool call paired with its
// result, the page's link taken from the result, a title from the published file, one artifact per link.
// A process-wide cache keeps each transcript's progress so a repeated ask reads only what was appended.
// Blocking: run on a blocking worker; any thread (asks run one after the other under the cache's lock).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "claude/proto/claude_proto.hpp"
#include "claude/sessions/claude_sessions_events_line.hpp"

namespace claude_sessions_artifacts {

// The vendor's web host of artifact pages.
inline constexpr std::string_view artifact_host = "claude.ai";
inline constexpr uint32_t limit_max = 100;
inline constexpr size_t pending_max = 16;
inline constexpr size_t cache_entries_max = 5000;
inline constexpr size_t title_max_chars = 200;
inline constexpr uint64_t title_read_bytes = 65'536;

// The page link in a result text: the "/code/artifact/" form first, else the "/artifact/" form.
std::optional<std::string> find_link(std::string_view result);

// The text of an HTML file's <title>, its white space joined; none for other files or no title.
std::optional<std::string> html_title(const std::string& path);

// The title of an artifact: the HTML title, else its label or description, else the file name.
std::string artifact_title(std::optional<claude_sessions_events_line::JsonView> input);

// The answer to an artifacts ask: newest first, at most `limit` (1 to 100, else 100), fitted to the frame.
claude_proto::AgentArtifactsAnswer session_artifacts(uint64_t ask_id, uint32_t limit, uint64_t max_frame_bytes);

// For tests: forgets every transcript's progress.
void clear_cache();

}  // namespace claude_sessions_artifacts
