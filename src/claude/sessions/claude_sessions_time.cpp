/*
 * Turns a timestamp text into milliseconds since the Unix epoch with integer arithmetic alone.
 * Parsing checks the separators at their fixed places first, then the digit pairs and their
 * ranges, then the optional fraction and zone in what is left. The day count of the civil date
 * joins these at the end, and a failed check gives no value.
 */
#include "claude/sessions/claude_sessions_time.hpp"

namespace claude_sessions_time {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<uint32_t> two_digits(std::string_view text, size_t position) {
    // The bounds test comes first, so a caller may ask past the end: a text of 18 characters gets
    // no seconds and is refused.
    if (position + 2 > text.size() || !is_digit(text[position]) || !is_digit(text[position + 1])) return std::nullopt;
    return static_cast<uint32_t>((text[position] - '0') * 10 + (text[position + 1] - '0'));
}

// Years start in March here, which puts the leap day last. For 1970-01-01, y is 1969, era 4, yoe
// 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
    int64_t y = month <= 2 ? year - 1 : year;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * ((static_cast<int64_t>(month) + 9) % 12) + 2) / 5 + static_cast<int64_t>(day) - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<int64_t> parse_timestamp_ms(std::optional<std::string_view> input) {
    if (!input) return std::nullopt;
    std::string_view t = *input;
    if (t.size() < 8 || t[4] != '-' || t[7] != '-') return std::nullopt;
    if (t.size() < 11 || (t[10] != 'T' && t[10] != 't' && t[10] != ' ')) return std::nullopt;
    if (t.size() < 17 || t[13] != ':' || t[16] != ':') return std::nullopt;
    for (size_t i = 0; i < 4; ++i)
        if (!is_digit(t[i])) return std::nullopt;
    int64_t year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    auto month = two_digits(t, 5), day = two_digits(t, 8), hour = two_digits(t, 11), minute = two_digits(t, 14),
         second = two_digits(t, 17);
    if (!month || !day || !hour || !minute || !second) return std::nullopt;
    // Second 60, a leap second, is accepted and runs over into the next minute in the final sum.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;

    std::string_view rest = t.substr(19);
    int64_t millis = 0;
    if (!rest.empty() && rest.front() == '.') {
        size_t digits = 1;
        while (digits < rest.size() && is_digit(rest[digits])) ++digits;
        // Pad to three digits and keep only three: extra digits are dropped, not rounded.
        for (size_t i = 1; i <= 3; ++i) millis = millis * 10 + (i < digits ? rest[i] - '0' : 0);
        rest = rest.substr(digits);
    }

    int64_t offset_minutes = 0;
    // A text without a zone is read as UTC, the same as one with Z.
    if (rest.size() == 1) {
        if (rest[0] != 'Z' && rest[0] != 'z') return std::nullopt;
    } else if (!rest.empty()) {
        if (rest.size() != 6 || t[t.size() - 3] != ':' || (rest[0] != '+' && rest[0] != '-')) return std::nullopt;
        auto hh = two_digits(t, t.size() - 5), mm = two_digits(t, t.size() - 2);
        if (!hh || !mm) return std::nullopt;
        // 10:00 at +02:00 gives 120 here, which is then subtracted: 08:00 UTC.
        int64_t minutes = static_cast<int64_t>(*hh) * 60 + *mm;
        // The offset turns the local time into UTC.
        offset_minutes = rest[0] == '+' ? -minutes : minutes;
    }

    int64_t days = days_from_civil(year, *month, *day);
    return ((days * 24 + *hour) * 60 + *minute + offset_minutes) * 60000 + static_cast<int64_t>(*second) * 1000 +
           millis;
}

}  // namespace claude_sessions_time
