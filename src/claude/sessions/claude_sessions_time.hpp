#pragma once
// The time of a transcript record: its "timestamp" text in milliseconds since the Unix epoch. Strict
// about the shape, never fails otherwise. Any thread; pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace claude_sessions_time {

// "YYYY-MM-DDThh:mm:ss[.fff…][Z|±hh:mm]" (T, t or a blank between date and time) to milliseconds,
// earlier than 1970 negative; none for any other shape. The day is not checked against the month.
std::optional<int64_t> parse_timestamp_ms(std::optional<std::string_view> text);

// The two ASCII digits at `position` and the next as a number.
std::optional<uint32_t> two_digits(std::string_view text, size_t position);

// Days since 1970-01-01 in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);

}  // namespace claude_sessions_time
