#include "claude/cli/claude_stream_fail.hpp"

#include <gtest/gtest.h>

namespace {

using claude_stream_fail::mask_tokens;

TEST(MaskTokens, MasksTheTokenAfterAKnownPrefix) {
    const std::string dots = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"empty", "", ""},
        {"nothing known", "plain text, no secrets", "plain text, no secrets"},
        {"bearer at the start", "Bearer abc.DEF-123_x rest", "Bearer " + dots + " rest"},
        {"lower-case bearer", "auth: bearer abc.def", "auth: bearer " + dots},
        {"vendor key", "key=sk-ant-api03-AbC_d=", "key=sk-ant-" + dots},
        {"slack token", "xoxp-123-456 done", "xoxp-" + dots + " done"},
        {"inside a longer word", "myBearer abc", "myBearer abc"},
        {"after a digit", "9sk-ant-abc", "9sk-ant-abc"},
        {"after a non-ASCII letter", "\xC3\xA9sk-ant-abc", "\xC3\xA9sk-ant-abc"},
        {"prefix then blank", "sk-ant- next", "sk-ant- next"},
        {"non-ASCII ends the token", "sk-ant-abc\xC3\xA9xyz", "sk-ant-" + dots + "\xC3\xA9xyz"},
        {"two tokens", "Bearer aaa and xoxp-bbb.", "Bearer " + dots + " and xoxp-" + dots},
        {"prefix at the very end", "token sk-ant-", "token sk-ant-"},
        {"after punctuation", "(Bearer abc)", "(Bearer " + dots + ")"},
        {"a prefix inside a token", "Bearer sk-ant-abc x", "Bearer " + dots + " x"},
        {"device token", "mmd-4f2a", "mmd-" + dots},
        {"far into prose", std::string(5000, 's') + " bearer q " + std::string(5000, 'b'),
         std::string(5000, 's') + " bearer " + dots + " " + std::string(5000, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mask_tokens(c.text), c.expected);
        std::string in_place = c.text;
        claude_stream_fail::mask_tokens_in_place(in_place);
        EXPECT_EQ(in_place, c.expected);
    }
}

TEST(MaskTokens, ConfiguredPrefixesComeAfterTheBuiltInOnes) {
    auto prefixes = claude_stream_fail::token_prefixes();
    ASSERT_GE(prefixes.size(), 5u);
    EXPECT_EQ(prefixes[3], "Bearer ");
    EXPECT_EQ(prefixes[4], "bearer ");
}

}  // namespace
