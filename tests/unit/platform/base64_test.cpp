/*
 * Runs base64 decoding, size calculation and encoding through tables of cases, each row under its
 * own trace so that a failure names it. Decoding is tried in its default form and with optional
 * padding, encoding in its default alphabet and the unpadded URL one. The tests share no state and
 * need no order.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using base64::Padding;

// Each text under both forms: `padded` is what a form that requires padding gives, `either` what one that
// takes it optionally gives.
TEST(Base64, DecodingIsStrictAboutPaddingLettersAndLeftOverBits) {
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        // Holds its own length, which the nul row needs: built from a bare literal, that text
        // would end at QU and the nul would never be tested.
        std::string text;
        std::optional<std::string> padded;
        std::optional<std::string> either;
    } cases[] = {
        {"empty", "", "", ""},
        {"whole quad", "QUJD", "ABC", "ABC"},
        {"two padded", "QQ==", "A", "A"},
        {"one padded", "QUI=", "AB", "AB"},
        {"padding absent", "QUI", none, "AB"},
        {"padding absent, one byte", "QQ", none, "A"},
        {"every letter of the alphabet", "+/+/", "\xFB\xFF\xBF", "\xFB\xFF\xBF"},
        {"one letter short of a byte", "QUJDR", none, none},
        {"padding that does not complete the quad", "QQ=", none, none},
        {"padding after a whole quad", "QUJD=", none, none},
        {"three padding letters", "Q===", none, none},
        {"padding alone", "====", none, none},
        {"padding inside", "QQ==QUJD", none, none},
        {"stray bits under one byte", "QR==", none, none},
        {"stray bits under two bytes", "QUJ=", none, none},
        {"url-safe letters are not standard", "-_-_", none, none},
        {"a letter outside the alphabet", "A*==", none, none},
        {"white space is refused", "QUJD\n", none, none},
        {"white space inside", "QU JD", none, none},
        {"nul inside", std::string("QU\0D", 4), none, none},
    };
    // The stray bits rows: Q is 16 and R is 17, so QR== holds 010000 010001. The first eight bits
    // make A and the last four, 0001, are left over and not zero. QQ== leaves 0000 and passes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64::decode(c.text), c.padded);
        EXPECT_EQ(base64::decode(c.text, Padding::optional), c.either);
    }
}

// The letters are not looked at: eight exclamation marks give 8 / 4 * 3 = 6, and QUI= gives 3 - 1
// = 2. A size is therefore no sign that decode will take the text.
TEST(Base64, TheDecodedSizeComesFromTheLengthAndPaddingAlone) {
    struct Case {
        std::string text;
        std::optional<size_t> size;
    } cases[] = {
        {"", 0}, {"QUJD", 3}, {"QUI=", 2}, {"QQ==", 1}, {"!!!!!!!!", 6}, {"QUI", std::nullopt}, {"QUJDR", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64::decoded_size(c.text), c.size);
    }
}

TEST(Base64, EncodingInBothAlphabetsDecodesBack) {
    struct Case {
        std::string bytes;
        std::string standard;
        std::string url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/", "-_-_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64::encode(c.bytes), c.standard);
        EXPECT_EQ(base64::encode(c.bytes, base64::Alphabet::url_unpadded), c.url);
        // Only the standard form goes back: the default decode insists on padding, and the letters
        // - and _ are refused in either form.
        EXPECT_EQ(base64::decode(c.standard), c.bytes);
    }
}

}  // namespace
