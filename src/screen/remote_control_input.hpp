#pragma once
// The controller's input operation: the checks of an input against the live grant, its one-second rate
// window, and its translation into pointer, button, wheel and key events, keeping every key and button it
// pressed so that the end of control releases them all. The caller holds the control state's lock.

#include "platform/input.hpp"
#include "screen/remote_control.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace remote_control_input {

// A reading of the monotonic clock.
using Uptime = std::chrono::nanoseconds;

// Origin and size of the controlled display, in global pixels.
struct DisplayBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// What one control session keeps of its inputs.
struct Session {
    DisplayBounds display_bounds;
    uint64_t last_seq = 0;
    Uptime rate_window_start{};
    uint32_t rate_count = 0;
    std::optional<std::pair<double, double>> last_pointer;
    std::optional<Uptime> last_click_at;
    std::pair<double, double> last_click_pos{};
    uint32_t last_click_button = 0;
    int64_t click_count = 0;
    std::set<uint16_t> held_keys;
    std::set<uint32_t> held_buttons;
};

// A session as the grant makes it.
Session start(const DisplayBounds& bounds, Uptime granted_at);

// The virtual key code of a KeyboardEvent.code; none for a code outside the fixed table.
std::optional<uint16_t> key_code(std::string_view code);
// Finite coordinates within 0..1 and a known button; wheel deltas of at most 1000; a known key code.
bool input_valid(const remote_control::Input& input);
// The modifier bits of the held keys.
uint64_t modifier_flags(const std::set<uint16_t>& held_keys);
// Codes 54 to 62 after all others, each group keeping its order.
std::vector<uint16_t> sort_modifiers_last(std::vector<uint16_t> codes);

// What the caller found before the input reaches the session.
struct Checks {
    bool call_page = false;      // the caller is the call window's call page
    bool session = false;        // a control session exists
    bool grant_matches = false;  // the grant names the live session, for this caller, with a live lease
};

struct Outcome {
    std::expected<void, std::string> result;
    bool end_control = false;  // the caller ends control (after `release_all`) and refreshes the UI
};

// The input operation on `session` (ignored unless `checks.session`).
Outcome inject(Session* session, const Checks& checks, uint64_t seq, const remote_control::Input& input, Uptime now,
               platform::input::InputInjector& injector);

// Releases every held key (ordinary keys first, then the modifiers, ascending), then, when the pointer's
// place is known, every held button there. Failures are ignored; every release is attempted.
void release_all(Session& session, platform::input::InputInjector& injector);

}  // namespace remote_control_input
