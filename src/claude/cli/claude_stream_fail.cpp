#include "claude/cli/claude_stream_fail.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <vector>

#include "config_values.hpp"
#include "base/utf8.hpp"

namespace claude_stream_fail {
namespace {

// Slack user tokens, the messenger's own device tokens (the prefix claude_pair issues and checks), the vendor's API
// keys, and the HTTP bearer scheme as it is usually written in commands and logs.
constexpr std::string_view builtin_prefixes[] = {"xoxp-", "mmd-", "sk-ant-", "Bearer ", "bearer "};

constexpr std::string_view bullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

std::vector<std::string> make_prefixes() {
    std::vector<std::string> prefixes(std::begin(builtin_prefixes), std::end(builtin_prefixes));
    std::string_view extra = config_values::token_prefixes;
    while (!extra.empty()) {
        size_t end = extra.find(';');
        std::string_view one = extra.substr(0, end);
        if (!one.empty()) prefixes.emplace_back(one);
        extra = end == std::string_view::npos ? std::string_view() : extra.substr(end + 1);
    }
    return prefixes;
}

bool is_token_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Unicode letters and digits; the classification tables of glibc's C.UTF-8 cover non-ASCII characters.
bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (unicode == static_cast<locale_t>(nullptr)) return false;
    return iswalnum_l(static_cast<wint_t>(c), unicode) != 0;
}

// The character that ends at `end` in the text.
char32_t char_before(std::string_view text, size_t end) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && !utf8::is_char_boundary(text, start)) --start;
    utf8::Decoded d = utf8::decode_at(text, start);
    return d.ok && start + d.length == end ? d.code : 0;
}

}  // namespace

std::span<const std::string> token_prefixes() {
    // Never destroyed: turn threads mask their output until the process ends.
    static const auto* prefixes = new std::vector<std::string>(make_prefixes());
    return *prefixes;
}

std::string mask_tokens(std::string_view text) {
    std::span<const std::string> prefixes = token_prefixes();
    // The next occurrence of each prefix at or after the current position; refreshed only when passed, so
    // the text is scanned about once per prefix.
    std::vector<size_t> next(prefixes.size());
    for (size_t i = 0; i < prefixes.size(); ++i) next[i] = text.find(prefixes[i]);

    std::string out;
    size_t pos = 0;
    while (true) {
        size_t best = std::string_view::npos;
        size_t which = 0;
        for (size_t i = 0; i < prefixes.size(); ++i) {
            if (next[i] != std::string_view::npos && next[i] < pos) next[i] = text.find(prefixes[i], pos);
            if (next[i] == std::string_view::npos) continue;
            if (best == std::string_view::npos || next[i] < best ||
                (next[i] == best && prefixes[i] < prefixes[which])) {
                best = next[i];
                which = i;
            }
        }
        if (best == std::string_view::npos) break;
        if (out.empty()) out.reserve(text.size() + 16);
        size_t after = best + prefixes[which].size();
        out.append(text.substr(pos, after - pos));
        pos = after;
        if (best > 0 && is_alphanumeric(char_before(text, best))) continue;
        size_t end = pos;
        while (end < text.size() && is_token_char(static_cast<unsigned char>(text[end]))) ++end;
        if (end > pos) out.append(bullets);
        pos = end;
    }
    if (pos == 0) return std::string(text);
    out.append(text.substr(pos));
    return out;
}

}  // namespace claude_stream_fail
