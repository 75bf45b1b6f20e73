/*
 * A table of texts pins down which timestamp shapes the parser turns into milliseconds since the
 * Unix epoch and which it refuses with an empty optional. A second test checks the day count for
 * civil dates around the epoch.
 */
#include "claude/sessions/claude_sessions_time.hpp"

#include <gtest/gtest.h>

namespace {

using claude_sessions_time::parse_timestamp_ms;

TEST(TranscriptTime, ParsesTheAcceptedShapesAndNothingElse) {
    const int64_t base = 1735787045000;  // 2025-01-02T03:04:05Z
    // An offset is subtracted to reach UTC: at +02:00 the result is base + 678 - 7,200,000 =
    // 1735779845678, while -05:30 adds 330 minutes. A fraction counts forward even before the
    // epoch, so -1000 + 999 gives -1. Days up to 31 roll over into the next month: 30 February
    // 2025 is 2 March.
    struct Case {
        const char* name;
        const char* text;
        std::optional<int64_t> expected;
    } cases[] = {
        {"utc", "2025-01-02T03:04:05Z", base},
        {"no zone is utc", "2025-01-02T03:04:05", base},
        {"blank separator", "2025-01-02 03:04:05Z", base},
        {"lower-case t and z", "2025-01-02t03:04:05z", base},
        {"plus offset with millis", "2025-01-02T03:04:05.678+02:00", 1735779845678},
        {"one fraction digit", "2025-01-02T03:04:05.5Z", base + 500},
        {"extra fraction digits are dropped", "2025-01-02T03:04:05.123456Z", base + 123},
        {"minus offset", "2025-01-02T03:04:05-05:30", base + 330 * 60000},
        {"before the epoch", "1969-12-31T23:59:59.999Z", -1},
        {"year zero", "0000-01-01T00:00:00Z", -62167219200000},
        {"day past the month's end", "2025-02-30T00:00:00Z", *parse_timestamp_ms("2025-03-02T00:00:00Z")},
        {"leap second", "2024-12-31T23:59:60Z", *parse_timestamp_ms("2025-01-01T00:00:00Z")},
        {"point without digits", "2025-01-01T00:00:00.Z", *parse_timestamp_ms("2025-01-01T00:00:00Z")},
        {"unchecked zone", "2025-01-02T03:04:05+99:99", base - (99 * 60 + 99) * 60000},
        {"month 13", "2025-13-02T03:04:05Z", std::nullopt},
        {"day 00", "2025-01-00T03:04:05Z", std::nullopt},
        {"hour 24", "2025-01-02T24:04:05Z", std::nullopt},
        {"minute 60", "2025-01-02T03:60:05Z", std::nullopt},
        {"second 61", "2025-01-02T03:04:61Z", std::nullopt},
        {"zone without colon", "2025-01-02T03:04:05+0200", std::nullopt},
        {"comma fraction", "2025-01-02T03:04:05,5Z", std::nullopt},
        {"blank and UTC", "2025-01-02T03:04:05 UTC", std::nullopt},
        {"plus before the year", "+2025-01-02T03:04:05Z", std::nullopt},
        {"cut short", "2025-01-02T03:04:0", std::nullopt},
        {"empty", "", std::nullopt},
        {"other letter as zone", "2025-01-02T03:04:05X", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_timestamp_ms(std::string_view(c.text)), c.expected);
    }
    // An absent timestamp is accepted as input and gives none, like a malformed one.
    EXPECT_EQ(parse_timestamp_ms(std::nullopt), std::nullopt);
}

TEST(TranscriptTime, DaysFromCivilAroundTheEpoch) {
    EXPECT_EQ(claude_sessions_time::days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(claude_sessions_time::days_from_civil(1969, 12, 31), -1);
    // 10957 days lead to 1 January 2000, and January and February add 31 + 29. The value is right
    // only if 2000 counts as a leap year.
    EXPECT_EQ(claude_sessions_time::days_from_civil(2000, 3, 1), 11017);
}

}  // namespace
