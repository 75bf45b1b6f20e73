#pragma once
// JSON string quoting, in the forms our outputs already use: the bytes of the text are kept as they are
// (UTF-8 or not), only quotes, backslashes and control characters are escaped. Any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json_string {

enum class Form {
    // \" \\ \b \f \n \r \t, the other bytes below 0x20 as \u00XX: transcript events.
    json,
    // As json, except that \b and \f are written \u0008 and \u000c: the assistant's tool answers.
    json_without_short_bf,
    // \" \\ \n \r \t, the other bytes below 0x20 and DEL as \u{X} (lower-case hex, no leading zeros): the
    // log's form of the update state.
    braced,
};

// Appends the quoted text. Past `budget` bytes of `out` it stops early: what was appended is then the
// beginning of the whole quoted text, a byte or so past the budget, for a caller that cuts it anyway.
void append(std::string& out, std::string_view text, Form form, size_t budget = SIZE_MAX);

std::string quoted(std::string_view text, Form form);

}  // namespace json_string
