#pragma once
// How a run of the CLI ended, in the one terminal entry the agent service acts on: the failure codes
// decided by fixed word lists, the usage limit's reset time read from the CLI's words. Any thread; the
// readers here are pure, the calendar is the system's local time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace claude_run_end {

// How a child's run ended.
struct RunHow {
    enum class Kind { Ended, Cancelled, TimedOut, NotStarted };
    Kind kind = Kind::Ended;
    std::optional<int32_t> exit_code;  // Ended: present when the child exited normally
    std::string word;                  // TimedOut: "deadline" or "idle"
    std::string error;                 // NotStarted: the system's words
    bool missing = false;              // NotStarted: the program was not found or may not be run

    static RunHow ended(std::optional<int32_t> code) { return {Kind::Ended, code, {}, {}, false}; }
    static RunHow cancelled() { return {Kind::Cancelled, std::nullopt, {}, {}, false}; }
    static RunHow timed_out(std::string word) { return {Kind::TimedOut, std::nullopt, std::move(word), {}, false}; }
    static RunHow not_started(std::string error, bool missing) {
        return {Kind::NotStarted, std::nullopt, {}, std::move(error), missing};
    }
};

// Turn failure codes the service acts on.
inline constexpr int32_t code_other = 1;
inline constexpr int32_t code_not_started = 2;
inline constexpr int32_t code_signed_out = 3;
inline constexpr int32_t code_usage_limit = 4;
inline constexpr int32_t code_overloaded = 5;
inline constexpr int32_t code_limit_stop = 6;
inline constexpr int32_t code_busy = 7;          // the session runs already, or as many runs as the host takes
inline constexpr int32_t code_cannot_serve = 8;  // the request cannot be served

// The code of a lower-cased failure message: the usage-limit words first, then sign-in, then
// overloaded; 1 when none is found.
int32_t classify(std::string_view lowered);

// The CLI's answers to --resume with an unknown id and to --session-id with an id in use.
bool stderr_hint(std::string_view first, std::string_view second);

struct ResetDate {
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    std::optional<int> year;

    bool operator==(const ResetDate&) const = default;
};

struct ResetTime {
    std::optional<ResetDate> date;
    int hour = 0;    // 0-23
    int minute = 0;  // 0-59

    bool operator==(const ResetTime&) const = default;
};

// "3pm", "3:30 pm", "Jan 5, 3pm", "Jan 5, 2031, 3pm", words in any case; none when unreadable.
std::optional<ResetTime> parse_reset_time(std::string_view text);

struct ResetAt {
    bool future = false;
    int64_t ms = 0;
};

// The next local instant of a reset time, seconds at 0: a time alone is today or else tomorrow, a date
// without a year this year or else next year.
ResetAt reset_time_ms(const ResetTime& reset, int64_t now_ms);

// The ASCII digits that begin a text.
std::string leading_digits(std::string_view text);

// The usage limit's reset in ms since the epoch for a code-4 message (not lower-cased); 0 when none is
// known or it lies in the past. `rejected_until_s` is the stream's own word on it, seconds (0 = none).
uint64_t limit_resets_at(std::string_view message, int64_t rejected_until_s, int64_t now_ms);

struct FailureOutcome {
    int32_t code = code_other;
    std::string message;  // not yet made one line
    uint64_t resets_at = 0;
};

// A run that ended without a good result: the error text of the stream (with the missing result said
// when there was none) and standard error, classified.
FailureOutcome ended_failure(std::string_view error_text, bool has_result, std::optional<int32_t> exit_code,
                             std::string_view stderr_text, int64_t rejected_until_s, int64_t now_ms);

}  // namespace claude_run_end
