/*
 * Pins down the byte-level rules of the UTF-8 helpers: which sequences are valid, where text may
 * be cut, how broken input is replaced, what trimming takes off and which bytes lowercasing
 * changes. Non-ASCII input is mostly written as escaped bytes, so a table row fixes the exact
 * sequence under test. The tests share no state, and one feeds the encoder's output back to the
 * decoder.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidityFollowsTheStrictDecoder) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"ascii", "plain", true},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"lone continuation", "\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"truncated at end", "ok\xE2\x82", false},
        {"embedded nul is valid", std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::is_valid(c.text), c.valid);
    }
}

TEST(Utf8, CutNeverSplitsACharacter) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // a, é (2 bytes), € (3 bytes)
    struct Case {
        // The limit counts bytes. é takes the second and third byte, so a limit of 2 falls inside
        // it and leaves "a", while 3 keeps it whole; 5 is one byte short of the end of €, and 6 is
        // the full length.
        size_t max;
        std::string expected;
    } cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {5, "a\xC3\xA9"}, {6, text}, {100, text}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max);
        EXPECT_EQ(utf8::cut(text, c.max), c.expected);
    }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
    struct Case {
        const char* name;
        std::string text;
        // E2 82 begins a three-byte character that x breaks off, so the two bytes together give
        // one U+FFFD (EF BF BD). A lone 80 cannot begin a character, so two of them give two.
        std::string expected;
    } cases[] = {
        {"valid stays", "h\xC3\xA9", "h\xC3\xA9"},
        {"truncated three-byte is one replacement", "\xE2\x82x", "\xEF\xBF\xBDx"},
        {"two stray continuations are two", "\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"bad second byte keeps the next character", "\xE2(", "\xEF\xBF\xBD("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::lossy(c.text), c.expected);
    }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"ascii blanks and line ends", " \t15.1\r\n", "15.1"},
        {"no-break and ideographic spaces", "\xC2\xA0x\xE3\x80\x80", "x"},
        {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"all white", " \xE2\x80\xA8 ", ""},
        {"invalid byte stops trimming", "\xFF ", "\xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::trim(c.text), c.expected);
    }
}

TEST(Utf8, AppendRoundTripsThroughDecode) {
    // One code for each encoded length from one to four bytes, then the highest code point there
    // is.
    for (char32_t code : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
        std::string text;
        utf8::append(text, code);
        utf8::Decoded d = utf8::decode_at(text, 0);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.code, code);
        EXPECT_EQ(d.length, text.size());
    }
}

TEST(Utf8, AsciiLowerTouchesOnlyAsciiCapitals) {
    struct Case {
        const char* name;
        std::string text;
        // @ and [ are the neighbours of A and Z, so a range that is one too wide would change
        // them.
        std::string expected;
    } cases[] = {
        {"capitals", "HTTPS://App.Example", "https://app.example"},
        {"the letters around the range stay", "@[`{", "@[`{"},
        {"digits and hex", "0AbF9", "0abf9"},
        {"non-ascii capitals stay", "\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},
        {"bytes above 0x7f stay", "\xC0\xDA\xFF", "\xC0\xDA\xFF"},
        {"embedded nul", std::string("A\0B", 3), std::string("a\0b", 3)},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::ascii_lower(c.text), c.expected);
    }
}

}  // namespace
