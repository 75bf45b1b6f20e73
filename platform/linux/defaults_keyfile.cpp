/*
 * Turns a preferences domain into key=value lines under one group header, and such text back into
 * a domain. Escaping keeps each entry on one line and the first bare '=' as its separator, which
 * is what decode splits on. A malformed entry fails the whole decode, so the caller never gets
 * half a domain.
 */
#include "platform/defaults.hpp"

#include "platform/paths.hpp"

namespace platform::defaults {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view group_line = "[Preferences]";

// The key " a=b" becomes "\sa\eb". A value keeps its '=' bare, since only the first one on a line
// separates; only a leading space is escaped.
std::string escape(std::string_view text, bool is_key) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == ' ' && i == 0) out += "\\s";
        else if (c == '=' && is_key) out += "\\e";
        else out.push_back(c);
    }
    return out;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        // A backslash with nothing after it is an error, as is an unknown escape.
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '\\': out.push_back('\\'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 's': out.push_back(' '); break;
            case 'e': out.push_back('='); break;
            default: return std::nullopt;
        }
    }
    return out;
}

}  // namespace

fs::path domain_file(const fs::path& home, const std::string& identifier) {
    return paths::config_root(home) / identifier / "preferences.conf";
}

std::string encode(const Domain& domain) {
    std::string text(group_line);
    text += '\n';
    for (const auto& [key, value] : domain) text += escape(key, true) + "=" + escape(value, false) + "\n";
    return text;
}

std::optional<Domain> decode(std::string_view text) {
    Domain domain;
    bool in_group = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        // Without a final newline, end is npos and substr takes all that is left, so the last line
        // still counts.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // The header must match exactly; lines under any other group are skipped unchecked.
            in_group = line == group_line;
            continue;
        }
        if (!in_group) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        auto key = unescape(line.substr(0, eq));
        auto value = unescape(line.substr(eq + 1));
        // "a=" is valid and gives an empty value, but "=a" has no key and fails.
        if (!key || !value || key->empty()) return std::nullopt;
        // A repeated key keeps its last value.
        domain[*key] = *value;
    }
    return domain;
}

}  // namespace platform::defaults
