/*
 * Checks how a failed CLI run becomes a code, a message and the time a usage limit ends. The steps
 * are tested alone and together: classify picks the code, parse_reset_time reads a clock time from
 * words, reset_time_ms turns one into milliseconds, and ended_failure gives the whole outcome from
 * the error text, exit status and stderr. Reset times depend on the local time zone, so the tests
 * that compute them hold a LocalZone and pass a fixed now.
 */
#include "claude/runs/claude_run_end.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

using namespace claude_run_end;

namespace {

// Local time is the system's: each test names its zone (POSIX rules, no zone files needed).
class LocalZone {
public:
    // The old value is copied before setenv, which may change the text getenv pointed to, and
    // tzset makes the C library read the new TZ. Both act on the whole process, so no other thread
    // may use local time meanwhile.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // An absent m_old means TZ was not set and has to be removed again. Zones nest: the one built
    // last is destroyed first and puts back the one before it.
    ~LocalZone() {
        if (m_old) ::setenv("TZ", m_old->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> m_old;
};

constexpr int64_t dec14_1600 = 1797264000000;  // 2026-12-14 16:00 UTC
constexpr int64_t dec14_1400 = 1797256800000;

}  // namespace

TEST(ClaudeRunEnd, ClassifiesByTheFirstListWithAHit) {
    // The second message speaks of a limit and of a missing sign-in and must count as a limit, so
    // the order in which the lists are asked matters.
    struct Case {
        const char* message;
        int32_t code;
    } cases[] = {
        {"invalid api key · please run /login", code_signed_out},
        {"rate_limit and not logged in", code_usage_limit},
        {"claude ai usage limit reached|1800000000", code_usage_limit},
        {"you've hit your limit", code_usage_limit},
        {"credit balance is too low", code_usage_limit},
        {"oauth token has expired", code_signed_out},
        {"api error: 529 overloaded", code_overloaded},
        {"server_error", code_overloaded},
        {"Overloaded", code_other},  // the caller lower-cases first; the lists are lower case
        {"something else", code_other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(classify(c.message), c.code);
    }
}

TEST(ClaudeRunEnd, EndedFailureMessagesAndCodes) {
    LocalZone zone("UTC0");
    // The error text and the added note on the exit are trimmed as one, so the space after boom
    // survives before the line feed. One space then joins the trimmed stderr, and it stays even
    // when stderr is empty.
    struct Case {
        const char* name;
        const char* error_text;
        bool has_result;
        std::optional<int32_t> exit_code;
        const char* stderr_text;
        int64_t rejected_until_s;
        FailureOutcome expected;
    } cases[] = {
        {"signal, no result",
         "  boom ",
         false,
         std::nullopt,
         "",
         0,
         {code_other, "boom \nclaude ended by a signal, no result ", 0}},
        {"status, no result",
         "",
         false,
         3,
         " trace\n",
         0,
         {code_other, "claude ended with status 3, no result trace", 0}},
        {"sign-in in any case", "Invalid API Key", true, 1, "", 0, {code_signed_out, "Invalid API Key ", 0}},
        {"limit stamp in the future",
         "Claude AI usage limit reached|1800000000",
         true,
         0,
         "",
         0,
         {code_usage_limit, "Claude AI usage limit reached|1800000000 ", 1800000000000}},
        {"limit stamp in the past",
         "usage limit reached|1700000000",
         true,
         0,
         "",
         0,
         {code_usage_limit, "usage limit reached|1700000000 ", 0}},
        {"limit stamp without digits",
         "limit reached|soon",
         true,
         0,
         "",
         0,
         {code_usage_limit, "limit reached|soon ", 0}},
        {"stream's rejection first",
         "usage limit",
         true,
         0,
         "resets 3pm",
         1800000000,
         {code_usage_limit, "usage limit resets 3pm", 1800000000000}},
        {"resets later today",
         "You've hit your limit · resets 5pm (UTC)",
         true,
         0,
         "",
         0,
         {code_usage_limit, "You've hit your limit · resets 5pm (UTC) ", dec14_1600 + 3600000}},
        {"resets unreadable",
         "hit your limit, resets 13pm",
         true,
         0,
         "",
         0,
         {code_usage_limit, "hit your limit, resets 13pm ", 0}},
        {"overloaded", "", true, 0, "API Error: 529", 0, {code_overloaded, " API Error: 529", 0}},
    };
    // Now is 1797264000 in seconds, so a stamp of 1800000000 lies ahead and comes back times 1000,
    // while 1700000000 has passed and gives 0. A rejection time from the stream wins over the 3pm
    // in stderr.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailureOutcome got =
            ended_failure(c.error_text, c.has_result, c.exit_code, c.stderr_text, c.rejected_until_s, dec14_1600);
        EXPECT_EQ(got.code, c.expected.code);
        EXPECT_EQ(got.message, c.expected.message);
        EXPECT_EQ(got.resets_at, c.expected.resets_at);
    }
}

TEST(ClaudeRunEnd, ReadsResetTimes) {
    // The hour runs from 1 to 12, so 0am and 13pm are refused; 12am becomes 0 while 12pm stays 12.
    // Before the time there may be a month with its day and then a year, split by commas, and an
    // empty or extra part refuses the whole text.
    struct Case {
        const char* text;
        std::optional<ResetTime> expected;
    } cases[] = {
        {"3pm", ResetTime{std::nullopt, 15, 0}},
        {"3:30 PM", ResetTime{std::nullopt, 15, 30}},
        {"12am", ResetTime{std::nullopt, 0, 0}},
        {"12pm", ResetTime{std::nullopt, 12, 0}},
        {"+3am", ResetTime{std::nullopt, 3, 0}},
        {"Jan 5, 3pm", ResetTime{ResetDate{1, 5, std::nullopt}, 15, 0}},
        {"january 5, 2031, 3pm", ResetTime{ResetDate{1, 5, 2031}, 15, 0}},
        {"DEC 31 , 11:59pm", ResetTime{ResetDate{12, 31, std::nullopt}, 23, 59}},
        {"13pm", std::nullopt},
        {"3", std::nullopt},
        {"3:60pm", std::nullopt},
        {"3:pm", std::nullopt},
        {"0am", std::nullopt},
        {"Jan, 3pm", std::nullopt},
        {"Foo 5, 3pm", std::nullopt},
        {"Jan 32, 3pm", std::nullopt},
        {"Jan 5, , 3pm", std::nullopt},
        {"a, b, c, 3pm", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_reset_time(c.text), c.expected);
    }
}

TEST(ClaudeRunEnd, ResetTimesInLocalTime) {
    LocalZone zone("UTC0");
    // Without a year the next such moment is meant: 3pm read at 16:00 gives the next day, and Jan
    // 5 read on 6 January 2027 gives 2028. A year that is named is kept, so 2020 comes back as it
    // is with future false.
    struct Case {
        const char* name;
        ResetTime reset;
        int64_t now;
        bool future;
        int64_t ms;
    } cases[] = {
        {"3pm read at 16:00 is tomorrow", {std::nullopt, 15, 0}, dec14_1600, true, 1797346800000},
        {"3pm read at 14:00 is today", {std::nullopt, 15, 0}, dec14_1400, true, 1797260400000},
        {"12am is midnight next", {std::nullopt, 0, 0}, dec14_1600, true, 1797292800000},
        {"Jan 5 read on 6 January is next year",
         {ResetDate{1, 5, std::nullopt}, 15, 0},
         1799236800000,
         true,
         1830697200000},
        {"Jan 5, 2031", {ResetDate{1, 5, 2031}, 15, 0}, dec14_1600, true, 1925391600000},
        {"a past year stays past", {ResetDate{1, 5, 2020}, 15, 0}, dec14_1600, false, 1578236400000},
        {"tomorrow across the year's end", {std::nullopt, 10, 0}, 1798758000000, true, 1798797600000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAt at = reset_time_ms(c.reset, c.now);
        EXPECT_EQ(at.future, c.future);
        EXPECT_EQ(at.ms, c.ms);
    }

    // The zone's daylight-saving rule decides: tomorrow 15:00 in Berlin is 13:00 UTC once summer time began.
    LocalZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    // 16:00 is past 15:00, so the next day is taken, and the night between is an hour short: the
    // result lies 22 hours after now. Adding a flat 24 hours to today's 15:00 would give 16:00
    // summer time.
    ResetAt summer = reset_time_ms({std::nullopt, 15, 0}, 1774710000000);  // 28 March 2026, 16:00 CET
    EXPECT_TRUE(summer.future);
    EXPECT_EQ(summer.ms, 1774789200000);
}

TEST(ClaudeRunEnd, HintsAndDigits) {
    EXPECT_TRUE(stderr_hint("No conversation found with session ID: x", ""));
    EXPECT_TRUE(stderr_hint("", "Error: Session ID 1 is already in use"));
    // Case counts, and Session ID without the words about its being in use is no hint.
    EXPECT_FALSE(stderr_hint("no conversation found", "Session ID only"));
    EXPECT_EQ(leading_digits("123abc4"), "123");
    EXPECT_EQ(leading_digits("x1"), "");
}
