#include "base/json_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using json_string::Form;
using namespace std::string_view_literals;

// Each form is what its callers have always written, so the three differ only where those outputs did.
TEST(JsonString, EachFormQuotesTheEdgeBytesAsItsReadersExpect) {
    const struct {
        const char* name;
        std::string_view text;
        std::string_view json, without_short_bf, braced;
    } cases[] = {
        {"empty", "", R"("")", R"("")", R"("")"},
        {"plain", "a b/é", R"("a b/é")", R"("a b/é")", R"("a b/é")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"tab, newline, return", "\t\n\r", R"("\t\n\r")", R"("\t\n\r")", R"("\t\n\r")"},
        {"backspace and form feed", "\b\f", R"("\b\f")", R"("\u0008\u000c")", R"("\u{8}\u{c}")"},
        {"other controls", "\x01\x1b\x1f"sv, R"("\u0001\u001b\u001f")", R"("\u0001\u001b\u001f")",
         R"("\u{1}\u{1b}\u{1f}")"},
        {"nul", "a\0b"sv, R"("a\u0000b")", R"("a\u0000b")", R"("a\u{0}b")"},
        {"delete", "\x7f", "\"\x7f\"", "\"\x7f\"", R"("\u{7f}")"},
        // Bytes that are not UTF-8 stay as they are: every reader of these outputs replaces or keeps them.
        {"invalid UTF-8", "\xff\xc3(\x80", "\"\xff\xc3(\x80\"", "\"\xff\xc3(\x80\"", "\"\xff\xc3(\x80\""},
        {"the zephyn case", "a\"b\\c\td\ne\rf\x01g/é", R"("a\"b\\c\td\ne\rf\u0001g/é")",
         R"("a\"b\\c\td\ne\rf\u0001g/é")", R"("a\"b\\c\td\ne\rf\u{1}g/é")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_string::quoted(c.text, Form::json), c.json);
        EXPECT_EQ(json_string::quoted(c.text, Form::json_without_short_bf), c.without_short_bf);
        EXPECT_EQ(json_string::quoted(c.text, Form::braced), c.braced);
    }
}

// A budget cuts the output a byte or so past it, always as the beginning of the whole quoted text, and
// appends to what is already there.
TEST(JsonString, ABudgetStopsEarlyWithTheBeginningOfTheWholeText) {
    const std::string text = "abcdef\n\"ghij\\klmnop\x01qrstuvwxyz";
    const std::string whole = "[" + json_string::quoted(text, Form::json);
    for (size_t budget = 0; budget <= whole.size() + 1; ++budget) {
        SCOPED_TRACE(budget);
        std::string out = "[";
        json_string::append(out, text, Form::json, budget);
        EXPECT_TRUE(whole.starts_with(out)) << out;
        if (budget >= whole.size()) EXPECT_EQ(out, whole);
        else EXPECT_GT(out.size(), budget);
    }
}

}  // namespace
