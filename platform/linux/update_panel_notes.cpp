/*
 * Finds where the text of a list item begins in one line, past the indent, a bullet or number and
 * the blanks after it; a line that is no list item gives nullopt.
 */
#include "platform/update_panel.hpp"

#include <array>

namespace platform::update_panel {

std::optional<size_t> list_item_prefix(std::string_view line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos) return std::nullopt;
    static constexpr std::array<std::string_view, 6> marks = {"\u2022", "\u25E6", "-", "\u2013", "\u2014", "*"};
    size_t after = std::string_view::npos;
    for (std::string_view mark : marks) {
        if (line.substr(at).starts_with(mark)) {
            after = at + mark.size();
            break;
        }
    }
    if (after == std::string_view::npos) {
        // Tried only when no bullet matched: "  12. Fix" has at 2, digits 4 and after 5, and gives
        // 6.
        size_t digits = at;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
        if (digits == at || digits >= line.size() || (line[digits] != '.' && line[digits] != ')')) return std::nullopt;
        after = digits + 1;
    }
    // The mark must be followed by a space or a tab.
    if (after >= line.size() || (line[after] != ' ' && line[after] != '\t')) return std::nullopt;
    size_t text = line.find_first_not_of(" \t", after);
    // A mark with only blanks after it is still an item, its text empty at the line's end.
    return text == std::string_view::npos ? line.size() : text;
}

}  // namespace platform::update_panel
