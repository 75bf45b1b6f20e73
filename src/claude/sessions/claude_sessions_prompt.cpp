/*
 * Turns the content of a user record into the prompt to show, either as a rebuilt slash command
 * line or as the joined plain texts. Texts are gathered first, then searched for a command, and
 * only then filtered for markup. The helpers pass views into the caller's content, which must
 * outlive them; only the final result owns its text.
 */
#include "claude/sessions/claude_sessions_prompt.hpp"

#include "base/utf8.hpp"

namespace claude_sessions_prompt {
namespace {

using claude_sessions_events_line::MessageContent;

// Texts the CLI itself puts into user records.
constexpr std::string_view markup_prefixes[] = {
    "<command-",
    "<local-command-",
    "<bash-",
    "<task-notification",
    "<scheduled-task",
    "<system-reminder>",
    "<user-prompt-submit-hook>",
    "Caveat: The messages below were generated",
    "[Request interrupted by user",
};

std::string_view trim_end(std::string_view text) {
    // The pointer difference is the length of the leading white space, which stays in the result.
    std::string_view trimmed = utf8::trim(text);
    return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

std::vector<std::string_view> candidate_texts(const MessageContent& content) {
    std::vector<std::string_view> texts;
    if (content.kind == MessageContent::Kind::text) {
        texts.push_back(content.text);
    } else if (content.kind == MessageContent::Kind::blocks) {
        for (const auto& block : content.blocks)
            if (block.type == "text" && block.text) texts.push_back(*block.text);
    }
    return texts;
}

std::optional<std::string_view> tag_content(std::string_view text, std::string_view tag) {
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    // The tag must match exactly, so one with attributes is not found. The result is a view into
    // `text`.
    size_t start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    size_t end = text.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    return utf8::trim(text.substr(start, end - start));
}

std::vector<std::string_view> prompt_parts(const std::vector<std::string_view>& texts) {
    std::vector<std::string_view> parts;
    for (std::string_view text : texts) {
        std::string_view trimmed = utf8::trim(text);
        if (trimmed.empty()) continue;
        bool markup = false;
        // A match drops the whole text, including whatever follows the markup.
        for (std::string_view prefix : markup_prefixes) markup = markup || trimmed.starts_with(prefix);
        if (!markup) parts.push_back(trimmed);
    }
    return parts;
}

std::optional<PromptText> user_prompt_text(const MessageContent& content, bool allow_empty) {
    if (content.kind == MessageContent::Kind::empty) return std::nullopt;
    if (content.kind == MessageContent::Kind::blocks) {
        // One tool result rejects the whole message, even with text blocks beside it.
        for (const auto& block : content.blocks)
            if (block.type == "tool_result") return std::nullopt;
    }
    std::vector<std::string_view> candidates = candidate_texts(content);
    // This must run before prompt_parts, which would drop these texts as markup. The first command
    // with a name wins, and other texts are ignored.
    for (std::string_view candidate : candidates) {
        std::string_view trimmed = utf8::trim(candidate);
        if (trimmed.size() <= 8 || !trimmed.starts_with("<command-")) continue;
        auto name = tag_content(trimmed, "command-name");
        if (!name || name->empty()) continue;
        std::string line = name->starts_with("/") ? "" : "/";
        line += *name;
        line += ' ';
        // Name "review" with arguments "12" gives "/review 12"; without arguments, the space added
        // above is trimmed off again, leaving "/review".
        line += tag_content(trimmed, "command-args").value_or("");
        return PromptText{std::string(trim_end(line)), true};
    }
    std::vector<std::string_view> parts = prompt_parts(candidates);
    if (parts.empty()) {
        if (allow_empty) return PromptText{};
        return std::nullopt;
    }
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        // A blank line keeps separate texts apart.
        if (i > 0) text += "\n\n";
        text += parts[i];
    }
    return PromptText{std::move(text), false};
}

}  // namespace claude_sessions_prompt
