#pragma once
// The texts that transcript events and live stream events share, so an event reads the same whichever
// way it arrived: one-line texts, tool-call summaries, command texts, tool-result texts, the visible texts
// of a reply, and the images and tool results of a user record. Every text taken from the CLI is
// token-masked before it is cut, and each has a fixed bound. Any thread; pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/sessions/claude_sessions_events_line.hpp"
#include "claude/sessions/claude_sessions_records.hpp"

namespace claude_sessions_events_text {

using claude_sessions_records::ImageRef;
using claude_sessions_records::ToolResult;

inline constexpr size_t one_line_max_chars = 500;
inline constexpr size_t summary_max_chars = 200;
inline constexpr size_t tool_output_max_bytes = 8192;
inline constexpr size_t command_max_bytes = 2048;
// Masking looks this far past a byte cut, so a token straddling the cut is masked with its prefix.
inline constexpr size_t mask_margin_bytes = 256;

struct CutText {
    std::string text;
    bool truncated = false;
    bool operator==(const CutText&) const = default;
};

// White-space runs joined to one blank, trimmed, masked, at most 500 characters.
std::string one_line_text(std::string_view text);

// The short headline of a tool call (at most 200 characters). `first_string_argument` is the input's
// first string member as written, which a kept input cannot tell (see parse_line); it serves "mcp__" tools.
std::string summarize_tool_call(std::string_view name, std::optional<claude_sessions_events_line::JsonView> input,
                                std::optional<std::string_view> first_string_argument, std::string_view home);

// The input's "description" on one line when it says anything, else the fallback.
std::string tool_description_or(std::optional<claude_sessions_events_line::JsonView> input, std::string_view fallback);

// The command a call ran: its "command" text, else the input as compact JSON without "description";
// masked, at most 2048 bytes.
CutText bash_command_text(std::optional<claude_sessions_events_line::JsonView> input);

// A tool result's text (a string, or the "text" members of an array joined by line feeds); masked, at most
// 8192 bytes.
CutText tool_result_text(std::optional<claude_sessions_events_line::JsonView> content);

// Masks a window of limit + 256 bytes and cuts the result to the limit at a character boundary.
CutText cut_masked(std::string_view text, size_t limit);

// The "text" strings of the elements of a content array (other elements skipped).
std::vector<std::string_view> block_texts(claude_sessions_events_line::JsonView elements);

// The visible texts of an assistant message: trimmed non-empty text blocks and thinking blocks whose
// signature marks them as narration.
std::vector<std::string_view> visible_texts(const std::vector<claude_sessions_events_line::Block>& blocks);

// One list of images per block of the content (none for Text and Empty), numbered across the record.
std::vector<std::vector<ImageRef>> record_images(std::string_view uuid,
                                                 const claude_sessions_events_line::MessageContent& content);

// The tool results of the blocks; each takes over its own block's images from `images`.
std::vector<ToolResult> tool_results(const std::vector<claude_sessions_events_line::Block>& blocks,
                                     std::vector<std::vector<ImageRef>>& images);
std::optional<ToolResult> tool_result(const claude_sessions_events_line::Block& block, std::vector<ImageRef>& images);

// A member of an object input when it is a string, else the empty text.
std::string_view input_text(std::optional<claude_sessions_events_line::JsonView> input, std::string_view name);

// The first line that is not blank, trimmed.
std::optional<std::string_view> first_text_line(std::string_view text);

// "~" and the rest when the path lies in the home folder, else the path.
std::string home_tilde(std::string_view path, std::string_view home);

// Title cleaning: the first 800 characters, white-space runs joined to one blank, at most 200 characters.
std::string title_text(std::string_view text);

// White-space runs (Unicode) joined to one blank, leading and trailing white space dropped.
std::string join_white_space(std::string_view text);

// The first `max_chars` characters.
std::string_view first_chars(std::string_view text, size_t max_chars);

}  // namespace claude_sessions_events_text
