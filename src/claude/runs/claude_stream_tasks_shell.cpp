/*
 * Cuts pieces out of a shell tool result by plain scanning; the views returned point into the
 * caller's text, so that text must outlive them.
 */
#include "claude/runs/claude_stream_tasks_shell.hpp"

#include <fmt/format.h>

namespace claude_stream_tasks_shell {

std::optional<std::string_view> tag_section(std::string_view text, std::string_view name) {
    std::string open = fmt::format("<{}>", name);
    std::string close = fmt::format("</{}>", name);
    size_t at = text.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    size_t start = at + open.size();
    // Searching only after the opening tag passes over a stray closing tag that stands earlier in
    // the text.
    size_t end = text.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view section = text.substr(start, end - start);
    while (!section.empty() && (section.front() == '\n' || section.front() == '\r')) section.remove_prefix(1);
    while (!section.empty() && (section.back() == '\n' || section.back() == '\r')) section.remove_suffix(1);
    return section;
}

std::vector<std::string_view> stream_sections(std::string_view text) {
    std::vector<std::string_view> sections;
    // A missing section and one left empty by the trimming are skipped alike, so a lone entry does
    // not tell which stream it came from.
    for (std::string_view name : {"stdout", "stderr"})
        if (auto section = tag_section(text, name); section && !section->empty()) sections.push_back(*section);
    return sections;
}

std::string_view shell_id_prefix(std::string_view text) {
    size_t length = 0;
    while (length < text.size()) {
        char c = text[length];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        // "ab-1. Done" gives "ab-1"; a text that starts with a space gives an empty view.
        if (!ok) break;
        ++length;
    }
    return text.substr(0, length);
}

}  // namespace claude_stream_tasks_shell
