#pragma once
// The incoming-call notice as the page drives it: call_notice_start, call_notice_pulse and
// call_notice_stop; the deadline watch, the ring and the call card with Accept and Decline. Any thread,
// except where said: the notice keeps its own lock, never held while a notification is posted, a sound
// played or a closure handed to the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace call_notice {

// 1 to 20 ASCII digits, optionally "." and 1 to 64 ASCII letters, digits or "-".
bool valid_call_id(std::string_view id);

// The longest a notice rings.
inline constexpr std::chrono::milliseconds longest{60'000};
// How often the deadline watch looks.
inline constexpr std::chrono::milliseconds watch_tick{500};

// The identifier of a call's card.
std::string card_identifier(std::string_view call_id);

// Ends the current notice (when `id`, if given, and `serial`, if given, are its): its card goes and its
// ring stops. The kept answer stays.
void stop(std::optional<std::string> id, std::optional<uint64_t> serial);

// A button or click of a notification: false for identifiers that are no call card. Accept and Decline keep
// the answer for the live notice of that call and end it; Accept and a click bring the main window
// forward (`show_main`, run on the main thread).
bool card_answer(const std::string& identifier, const std::string& action, const std::function<void()>& show_main);

// The live notice's call id, if any.
std::optional<std::string> live_call_id();
// The live notice's serial (tests).
std::optional<uint64_t> live_serial();

// Puts call_notice_start, call_notice_pulse and call_notice_stop into the page-command table; the notices'
// deadlines are read from `clock` from then on, and watched until shut_down. Main thread.
void register_page_commands(
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now);

// Ends the deadline watch (the loop's end): no later notice is watched.
void shut_down();

}  // namespace call_notice
