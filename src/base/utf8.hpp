#pragma once
// UTF-8 helpers shared by every reader of outside text. Any thread; no allocation unless a string is returned.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utf8 {

// One decoded character and how many bytes it took; on an invalid sequence `ok` is false and `length`
// is the length of the maximal invalid subpart (at least 1), which is what one replacement stands for.
struct Decoded {
    char32_t code = 0;
    size_t length = 1;
    bool ok = false;
};
Decoded decode_at(std::string_view text, size_t index);

bool is_valid(std::string_view text);

// True at the start and the end of the text and before every byte that is not a continuation byte.
bool is_char_boundary(std::string_view text, size_t index);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut(std::string_view text, size_t max_bytes);

// The text with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t code);

// The text without Unicode white space at either end (invalid bytes are not white space).
std::string_view trim(std::string_view text);

// Appends a character's encoding.
void append(std::string& out, char32_t code);

// A to Z lower-cased and every other byte kept, whatever the process locale: for names that protocols
// compare without case (schemes, hosts, header names, hex digests, month words).
constexpr char ascii_lower(char byte) {
    return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte;
}
std::string ascii_lower(std::string_view text);

// The parts of `text` between each ASCII `separator`, empty ones included; one part for a text without it.
std::vector<std::string> split(std::string_view text, char separator);

}  // namespace utf8
