/*
 * Writes text as a quoted string whose escapes depend on the form. append picks the append_in
 * instance for the form, which copies runs of plain bytes whole and escapes the others one by one;
 * quoted is append on an empty string with the default budget. The budget counts all of `out`,
 * including what it held before the call.
 */
#include "base/json_string.hpp"

#include <iterator>

#include <fmt/format.h>

namespace json_string {
namespace {

template <Form form>
bool kept_as_is(unsigned char c) {
    return c >= 0x20 && c != '"' && c != '\\' && !(form == Form::braced && c == 0x7f);
}

template <Form form>
void append_in(std::string& out, std::string_view text, size_t budget) {
    out.push_back('"');
    for (size_t i = 0; i < text.size(); ++i) {
        if (out.size() > budget) return;
        // A run of bytes kept as they are goes in at once, as far as the budget lets bytes in one by one.
        size_t run = i;
        while (run < text.size() && kept_as_is<form>(static_cast<unsigned char>(text[run]))) ++run;
        if (run > i) {
            size_t take = run - i;
            // The check at the top of the loop keeps this subtraction from wrapping. With a budget
            // of 10, 8 bytes in `out` and a run of 5, 3 go in; the size of 11 then ends the next
            // pass.
            if (budget - out.size() < take) take = budget - out.size() + 1;
            out.append(text.data() + i, take);
            // One less than was taken, because the loop's own ++i adds the last step.
            i += take - 1;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b':
                if constexpr (form == Form::json) {
                    out += "\\b";
                    continue;
                }
                break;
            case '\f':
                if constexpr (form == Form::json) {
                    out += "\\f";
                    continue;
                }
                break;
            default: break;
        }
        if constexpr (form == Form::braced) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        else fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
    if (out.size() > budget) return;
    out.push_back('"');
}

}  // namespace

void append(std::string& out, std::string_view text, Form form, size_t budget) {
    switch (form) {
        case Form::json: return append_in<Form::json>(out, text, budget);
        case Form::json_without_short_bf: return append_in<Form::json_without_short_bf>(out, text, budget);
        case Form::braced: return append_in<Form::braced>(out, text, budget);
    }
}

std::string quoted(std::string_view text, Form form) {
    std::string out;
    append(out, text, form);
    return out;
}

}  // namespace json_string
