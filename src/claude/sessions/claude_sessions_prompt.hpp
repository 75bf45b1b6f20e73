#pragma once
// The person's own prompt in a user record, without the CLI's markup. Any thread; pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/sessions/claude_sessions_events_line.hpp"

namespace claude_sessions_prompt {

struct PromptText {
    std::string text;
    bool is_command = false;  // a slash command, shown as its command line
    bool operator==(const PromptText&) const = default;
};

// The prompt of a message's content; none for Empty content, content carrying tool results, or no prompt
// text (unless `allow_empty`, for a prompt made of images only).
std::optional<PromptText> user_prompt_text(const claude_sessions_events_line::MessageContent& content,
                                           bool allow_empty);

// The trimmed texts that are the person's: empty texts and the CLI's markup are left out.
std::vector<std::string_view> prompt_parts(const std::vector<std::string_view>& texts);

// The trimmed text between the first "<tag>" and the first "</tag>" after it.
std::optional<std::string_view> tag_content(std::string_view text, std::string_view tag);

// The texts a prompt is made of: a Text content's text, or the "text" of each "text" block.
std::vector<std::string_view> candidate_texts(const claude_sessions_events_line::MessageContent& content);

}  // namespace claude_sessions_prompt
