/*
 * Turns what a finished run left behind into a failure code, a message and, for a usage limit, the
 * moment it resets. ended_failure joins the stream's error text with standard error and classifies
 * a lower-cased copy; for the usage-limit code it hands the message in its own case to
 * limit_resets_at. That tries the stream's timestamp, then a number behind a fixed marker, then a
 * clock time in words, which parse_reset_time reads and reset_time_ms places on the local
 * calendar. No state is kept between calls, and reset words that cannot be read end as 0.
 */
#include "claude/runs/claude_run_end.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "platform/calendar.hpp"
#include "base/utf8.hpp"

namespace claude_run_end {
namespace {

// These lists are matched as plain substrings of lower-cased text, so an entry with a capital
// letter would never match.
constexpr std::array limit_words = {"usage limit", "limit reached", "hit your",
                                    "rate_limit",  "billing_error", "credit balance"};
constexpr std::array sign_in_words = {
    "invalid api key",       "/login",      "not logged in", "authentication_error",
    "authentication_failed", "oauth token", "login expired", "authentication required"};
constexpr std::array overloaded_words = {"overloaded", "529", "api_error", "api error", "server_error"};
constexpr std::array months = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

template <size_t N>
bool has_any(std::string_view text, const std::array<const char*, N>& words) {
    for (const char* word : words)
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

// A decimal integer with an optional sign; nothing else.
std::optional<int> integer(std::string_view text) {
    // std::from_chars accepts a leading minus but no plus, so one plus is dropped first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must reach the end of the text: "5th" yields 5 but stops at the "t" and is
    // refused. A number too large for int comes back as an error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::pair<int, int>> parse_clock(std::string_view text) {
    std::string lowered = utf8::ascii_lower(text);
    std::string_view rest = lowered;
    bool pm = false;
    if (rest.ends_with("pm")) pm = true;
    else if (!rest.ends_with("am")) return std::nullopt;
    // Trimming after the suffix is cut makes "3:30 pm" and "3:30pm" read alike.
    rest = utf8::trim(rest.substr(0, rest.size() - 2));
    std::optional<int> hour;
    int minute = 0;
    if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
        hour = integer(rest.substr(0, colon));
        auto minutes = integer(rest.substr(colon + 1));
        if (!minutes || *minutes < 0 || *minutes > 59) return std::nullopt;
        minute = *minutes;
    } else {
        hour = integer(rest);
    }
    if (!hour || *hour < 1 || *hour > 12) return std::nullopt;
    // The remainder turns 12 into 0 before the afternoon adds 12: "12am" gives 0, "12pm" gives 12
    // and "3pm" gives 15.
    return std::pair{*hour % 12 + (pm ? 12 : 0), minute};
}

std::optional<ResetDate> parse_date(std::string_view text) {
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string word = utf8::ascii_lower(text.substr(0, blank));
    int month = 0;
    // A prefix is enough, so "Jan" and "January" both give month 1.
    for (size_t i = 0; i < months.size(); ++i)
        if (std::string_view(word).starts_with(months[i])) {
            month = static_cast<int>(i) + 1;
            break;
        }
    if (month == 0) return std::nullopt;
    auto day = integer(utf8::trim(text.substr(blank + 1)));
    if (!day || *day < 1 || *day > 31) return std::nullopt;
    return ResetDate{month, *day, std::nullopt};
}

}  // namespace

int32_t classify(std::string_view lowered) {
    // The order decides when several lists match: "API Error: usage limit reached" is a usage
    // limit, not an overload, and only that code gets a reset time in ended_failure.
    if (has_any(lowered, limit_words)) return code_usage_limit;
    if (has_any(lowered, sign_in_words)) return code_signed_out;
    if (has_any(lowered, overloaded_words)) return code_overloaded;
    return code_other;
}

bool stderr_hint(std::string_view first, std::string_view second) {
    // Case matters here, and each text is judged alone: "Session ID" in one and "already in use"
    // in the other do not add up to a hint.
    auto hint = [](std::string_view text) {
        return text.find("No conversation found") != std::string_view::npos ||
               (text.find("Session ID") != std::string_view::npos &&
                text.find("already in use") != std::string_view::npos);
    };
    return hint(first) || hint(second);
}

std::optional<ResetTime> parse_reset_time(std::string_view text) {
    // "Jan 5, 2031, 3pm" splits into three pieces: date, year, clock. Empty pieces are kept, so an
    // empty text gives one empty piece, which parse_clock refuses.
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        pieces.push_back(
            utf8::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (pieces.empty() || pieces.size() > 3) return std::nullopt;
    // The clock is the last piece whatever their number; the date, if there is one, is the first.
    auto clock = parse_clock(pieces.back());
    if (!clock) return std::nullopt;
    ResetTime reset{std::nullopt, clock->first, clock->second};
    if (pieces.size() >= 2) {
        auto date = parse_date(pieces[0]);
        if (!date) return std::nullopt;
        if (pieces.size() == 3) {
            if (pieces[1].empty()) return std::nullopt;
            auto year = integer(pieces[1]);
            if (!year) return std::nullopt;
            date->year = *year;
        }
        reset.date = date;
    }
    return reset;
}

ResetAt reset_time_ms(const ResetTime& reset, int64_t now_ms) {
    platform::calendar::LocalTime now = platform::calendar::local_time(now_ms);
    platform::calendar::LocalTime at = now;
    at.hour = reset.hour;
    at.minute = reset.minute;
    at.second = 0;
    if (reset.date) {
        at.month = reset.date->month;
        at.day = reset.date->day;
        if (reset.date->year) at.year = *reset.date->year;
    }
    auto ms = platform::calendar::instant_ms(at);
    // An instant at or before now moves on by one period: "3pm" read at 16:00 becomes tomorrow,
    // and "Jan 5, 3pm" read in December becomes next January. A date with its own year stays where
    // it is and is reported as not in the future.
    if (ms && *ms <= now_ms && !(reset.date && reset.date->year)) {
        if (reset.date) ++at.year;
        else ++at.day;  // the calendar rolls a day past the month's end into the next month
        ms = platform::calendar::instant_ms(at);
    }
    if (!ms) return {};
    return {*ms > now_ms, *ms};
}

std::string leading_digits(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    return std::string(text.substr(0, n));
}

uint64_t limit_resets_at(std::string_view message, int64_t rejected_until_s, int64_t now_ms) {
    // The bound keeps the multiplication by 1000 from overflowing. A timestamp that has passed
    // does not end the search; the message is read next.
    if (rejected_until_s > 0 && rejected_until_s < INT64_MAX / 1000 && rejected_until_s * 1000 > now_ms)
        return static_cast<uint64_t>(rejected_until_s * 1000);
    constexpr std::string_view stamped = "limit reached|";
    // Once the marker is found its number is final: missing digits, an overflow or a past time
    // give 0 without looking for "resets ". The number is in seconds, so 1700000000 becomes
    // 1700000000000.
    if (size_t at = message.find(stamped); at != std::string_view::npos) {
        std::string digits = leading_digits(message.substr(at + stamped.size()));
        int64_t seconds = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        if (digits.empty() || error != std::errc() || seconds > INT64_MAX / 1000) return 0;
        return seconds * 1000 > now_ms ? static_cast<uint64_t>(seconds * 1000) : 0;
    }
    constexpr std::string_view resets = "resets ";
    if (size_t at = message.find(resets); at != std::string_view::npos) {
        std::string_view rest = message.substr(at + resets.size());
        // find returns npos, the largest size, for a delimiter that is absent, so min picks the
        // first one present, or the whole rest when there is none. "resets 3pm (Europe/Paris)"
        // leaves "3pm", which is then taken as local time.
        size_t end = std::min({rest.find('\n'), rest.find('('), rest.find("·")});
        auto reset = parse_reset_time(utf8::trim(rest.substr(0, end)));
        if (!reset) return 0;
        ResetAt when = reset_time_ms(*reset, now_ms);
        return when.future ? static_cast<uint64_t>(when.ms) : 0;
    }
    return 0;
}

FailureOutcome ended_failure(std::string_view error_text, bool has_result, std::optional<int32_t> exit_code,
                             std::string_view stderr_text, int64_t rejected_until_s, int64_t now_ms) {
    std::string text(error_text);
    // With an empty error text the leading newline is trimmed off below, so the message starts at
    // "claude ended".
    if (!has_result)
        text += fmt::format("\nclaude ended {}, no result",
                            exit_code ? fmt::format("with status {}", *exit_code) : std::string("by a signal"));
    FailureOutcome outcome;
    outcome.message = fmt::format("{} {}", utf8::trim(text), utf8::trim(stderr_text));
    // Standard error is part of the classified text, so its words can decide the code even when
    // the stream's error text says nothing useful.
    outcome.code = classify(utf8::ascii_lower(outcome.message));
    if (outcome.code == code_usage_limit)
        outcome.resets_at = limit_resets_at(outcome.message, rejected_until_s, now_ms);
    return outcome;
}

}  // namespace claude_run_end
