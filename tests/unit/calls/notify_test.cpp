/*
 * Checks the rules behind page notifications by direct calls, with no service, command or main
 * loop involved. Tables of cases settle which text is a token, which identifiers ask for
 * attention, what count a title carries and which identifiers a tag covers. The rate window is
 * handed its instants, so ten seconds pass without sleeping.
 */
#include "calls/notify.hpp"
#include "calls/notify_tags.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

TEST(NotifyRules, TokenShape) {
    struct Case {
        const char* name;
        std::string text;
        bool shaped;
    };
    // The bound of 100 bytes is inclusive. The NUL case gives its length, 3, because a string
    // built from the bare literal would end at "c" and no longer test that byte.
    const Case cases[] = {
        {"tag, point and counter", "c12.3a", true},
        {"every allowed sign", "aZ09._:-", true},
        {"100 bytes", std::string(100, 'a'), true},
        {"101 bytes", std::string(101, 'a'), false},
        {"empty", "", false},
        {"a space", "c 12", false},
        {"a slash", "c/12", false},
        {"non-ASCII", "c\xc3\xa9", false},
        {"a NUL byte", std::string("c\0d", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(notify::token_shaped(c.text), c.shaped);
    }
    // The bare byte test knows no length bound.
    EXPECT_FALSE(notify::token(std::string(500, 'a')));
    EXPECT_FALSE(notify::token(""));
}

TEST(NotifyRules, AttentionKind) {
    using notify::AttentionKind;
    struct Case {
        const char* id;
        AttentionKind kind;
    };
    // The dash is part of the prefix and nothing need follow it: "call-" is a call, "call1" is
    // nothing.
    const Case cases[] = {
        {"call-1", AttentionKind::call},   {"call-", AttentionKind::call}, {"msg-", AttentionKind::message},
        {"msg-7", AttentionKind::message}, {"call1", AttentionKind::none}, {"c12.3", AttentionKind::none},
        {"xcall-1", AttentionKind::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(notify::attention_kind(c.id), c.kind);
    }
}

TEST(NotifyRules, BadgeFromTitle) {
    struct Case {
        const char* title;
        unsigned badge;
    };
    // A count needs brackets at the very start and white space after them, so "(3) Inbox" gives 3
    // but "(3)Inbox" and a bare "(3)" give 0. Nine digits are still read, then capped at 9999; ten
    // give 0.
    const Case cases[] = {
        {"(3) Inbox", 3},        {"(5) \xd0\x9f\xd0\xbe\xd1\x87\xd1\x82\xd0\xb0", 5},
        {"(3)Inbox", 0},         {"(3)", 0},
        {"Inbox (3) ", 0},       {"() Inbox", 0},
        {"(12000) x", 9999},     {"(123456789) x", 9999},
        {"(1234567890) x", 0},   {"(4)\tx", 4},
        {"(4)\xc2\xa0x", 4},      // no-break space
        {"(4)\xe3\x80\x80x", 4},  // ideographic space
        {"(4)\xe2\x80\x8bx", 0},  // zero-width space is not white space
        {"(4)\xc2", 0},           // a cut sequence
        {"(-4) x", 0},           {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(notify::badge_from_title(c.title), c.badge);
    }
}

TEST(NotifyRules, CutsKeepWholeCharacters) {
    std::string cyrillic;
    for (int i = 0; i < 300; ++i) cyrillic += "\xd0\x96";  // two bytes each
    // The bound counts characters: 256 two-byte letters make 512 bytes.
    EXPECT_EQ(notify::cut(cyrillic, notify::title_characters), cyrillic.substr(0, 512));
    const std::string body(2000, 'b');
    EXPECT_EQ(notify::cut(body, notify::body_characters), body.substr(0, 1024));
    EXPECT_EQ(notify::cut("short", notify::title_characters), "short");
    // Four-byte characters are counted once each.
    EXPECT_EQ(notify::cut("\xf0\x9f\x98\x80\xf0\x9f\x98\x81x", 2), "\xf0\x9f\x98\x80\xf0\x9f\x98\x81");
    EXPECT_EQ(notify::cut("", 3), "");
    EXPECT_EQ(notify::cut(std::string(100 * 1024, 't'), notify::title_characters).size(), 256u);
}

TEST(NotifyRules, TagMembership) {
    struct Case {
        const char* identifier;
        bool in;
    };
    const Case cases[] = {{"c12", true}, {"c12.3", true}, {"c123", false}, {"c1", false}, {"c12:3", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(notify_tags::in_tag(c.identifier, "c12"), c.in);
    }
}

TEST(NotifyRateWindow, TwentyShowsInTenSeconds) {
    notify::RateWindow window;
    const notify::RateWindow::Instant start{100s};
    // Admissions fall at 0, 100, up to 1900 ms, so the window is full at 2 s. They expire one by
    // one: at 10.05 s the second is 9.95 s old and still counts, at 10.1 s it makes room.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(window.admit(start + i * 100ms)) << i;
    EXPECT_FALSE(window.admit(start + 2s));
    // A refusal is not counted: once the oldest admission is 10 s old, the next one goes in.
    EXPECT_FALSE(window.admit(start + 10s - 1ms));
    EXPECT_TRUE(window.admit(start + 10s));
    EXPECT_FALSE(window.admit(start + 10s + 50ms));
    EXPECT_TRUE(window.admit(start + 10s + 100ms));
}

TEST(NotifyRateWindow, AnEarlierClockReadFreesNothing) {
    notify::RateWindow window;
    const notify::RateWindow::Instant start{100s};
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(window.admit(start));
    // An instant before the recorded ones must not make them look expired.
    EXPECT_FALSE(window.admit(start - 20s));
    EXPECT_TRUE(window.admit(start + 10s));
}

}  // namespace
