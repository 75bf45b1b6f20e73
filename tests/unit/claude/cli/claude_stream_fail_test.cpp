#include "claude/cli/claude_stream_fail.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string_view>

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
        {"chat workspace user token", "xoxp-123-456 done", "xoxp-" + dots + " done"},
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

// The masking rule read place by place, as plainly as it can be written: the fast search must agree with it
// wherever prefixes, near-misses, token characters and letters before a prefix fall, block edges included.
std::string mask_place_by_place(std::string_view text) {
    auto prefixes = claude_stream_fail::token_prefixes();
    auto letter_before = [&](size_t at) {
        if (at == 0) return false;
        unsigned char c = static_cast<unsigned char>(text[at - 1]);
        if (std::isalnum(c) != 0) return true;
        return at >= 2 && text.substr(at - 2, 2) == "\xC3\xA9";
    };
    auto token_char = [](unsigned char c) {
        return std::isalnum(c) != 0 || std::string_view("-_.~+/=").find(c) != std::string_view::npos;
    };
    std::string out;
    size_t pos = 0;
    for (size_t at = 0; at < text.size();) {
        std::string_view best;
        for (const std::string& p : prefixes)
            if (text.substr(at).starts_with(p) && (best.empty() || p < best)) best = p;
        if (best.empty()) {
            ++at;
            continue;
        }
        out.append(text.substr(pos, at + best.size() - pos));
        pos = at + best.size();
        if (!letter_before(at)) {
            size_t end = pos;
            while (end < text.size() && token_char(static_cast<unsigned char>(text[end]))) ++end;
            if (end > pos) out.append("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
            pos = end;
        }
        at = pos;
    }
    out.append(text.substr(pos));
    return out;
}

TEST(MaskTokens, AgreesWithAPlaceByPlaceReadingOnMixedTexts) {
    const std::string_view pieces[] = {
        "Bearer ", "bearer ", "sk-ant-", "xoxp-",  "mmd-", "sk-",      "Bear",
        "b",       "-",       " ",       "x",      "a1",   "\xC3\xA9", "\n",
        "abc.DEF", "=",       "mm",      "sk-ant", "xoxp", "(",        "the quick brown fox jumps over it"};
    using claude_stream_fail::MaskSearch;
    for (MaskSearch search : {MaskSearch::Avx512, MaskSearch::Avx2, MaskSearch::Plain}) {
        // A processor without a way still runs the others, which its users get.
        if (!claude_stream_fail::processor_has(search)) continue;
        SCOPED_TRACE(static_cast<int>(search));
        std::mt19937 random(20261214);
        for (int round = 0; round < 3000; ++round) {
            std::string text;
            size_t count = random() % 120;
            for (size_t i = 0; i < count; ++i) text.append(pieces[random() % std::size(pieces)]);
            SCOPED_TRACE(text);
            ASSERT_EQ(claude_stream_fail::mask_tokens_by(search, text), mask_place_by_place(text));
        }
    }
}

}  // namespace
