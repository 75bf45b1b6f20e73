/*
 * Applies one controller's inputs to one display and undoes what is still held when control ends.
 * `start` makes the session, `inject` takes each input through the refusal checks, the rate count
 * and a branch for its kind, and `release_all` lifts what those branches left down. They share the
 * Session, which records a press before its event is posted, so a press whose post failed is still
 * released at the end. A breached rate or a failed post also asks the caller to end control.
 */
#include "screen/remote_control_input.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace remote_control_input {

using platform::input::KeyEvent;
using platform::input::MouseEvent;
using platform::input::ScrollEvent;

namespace {

constexpr std::string_view invalid = "invalid or expired grant or input";

struct KeyName {
    std::string_view code;
    uint16_t key;
};

// A fixed match on the text: no keyboard layout is consulted.
constexpr std::array<KeyName, 102> key_names = {{
    {"KeyA", 0},
    {"KeyS", 1},
    {"KeyD", 2},
    {"KeyF", 3},
    {"KeyH", 4},
    {"KeyG", 5},
    {"KeyZ", 6},
    {"KeyX", 7},
    {"KeyC", 8},
    {"KeyV", 9},
    {"IntlBackslash", 10},
    {"KeyB", 11},
    {"KeyQ", 12},
    {"KeyW", 13},
    {"KeyE", 14},
    {"KeyR", 15},
    {"KeyY", 16},
    {"KeyT", 17},
    {"Digit1", 18},
    {"Digit2", 19},
    {"Digit3", 20},
    {"Digit4", 21},
    {"Digit6", 22},
    {"Digit5", 23},
    {"Equal", 24},
    {"Digit9", 25},
    {"Digit7", 26},
    {"Minus", 27},
    {"Digit8", 28},
    {"Digit0", 29},
    {"BracketRight", 30},
    {"KeyO", 31},
    {"KeyU", 32},
    {"BracketLeft", 33},
    {"KeyI", 34},
    {"KeyP", 35},
    {"Enter", 36},
    {"KeyL", 37},
    {"KeyJ", 38},
    {"Quote", 39},
    {"KeyK", 40},
    {"Semicolon", 41},
    {"Backslash", 42},
    {"Comma", 43},
    {"Slash", 44},
    {"KeyN", 45},
    {"KeyM", 46},
    {"Period", 47},
    {"Tab", 48},
    {"Space", 49},
    {"Backquote", 50},
    {"Backspace", 51},
    {"Escape", 53},
    {"MetaRight", 54},
    {"MetaLeft", 55},
    {"ShiftLeft", 56},
    {"CapsLock", 57},
    {"AltLeft", 58},
    {"ControlLeft", 59},
    {"ShiftRight", 60},
    {"AltRight", 61},
    {"ControlRight", 62},
    {"NumpadDecimal", 65},
    {"NumpadMultiply", 67},
    {"NumpadAdd", 69},
    {"NumLock", 71},
    {"NumpadDivide", 75},
    {"NumpadEnter", 76},
    {"NumpadSubtract", 78},
    {"NumpadEqual", 81},
    {"Numpad0", 82},
    {"Numpad1", 83},
    {"Numpad2", 84},
    {"Numpad3", 85},
    {"Numpad4", 86},
    {"Numpad5", 87},
    {"Numpad6", 88},
    {"Numpad7", 89},
    {"Numpad8", 91},
    {"Numpad9", 92},
    {"F5", 96},
    {"F6", 97},
    {"F7", 98},
    {"F3", 99},
    {"F8", 100},
    {"F9", 101},
    {"F11", 103},
    {"F10", 109},
    {"F12", 111},
    {"Insert", 114},
    {"Home", 115},
    {"PageUp", 116},
    {"Delete", 117},
    {"F4", 118},
    {"End", 119},
    {"F2", 120},
    {"PageDown", 121},
    {"F1", 122},
    {"ArrowLeft", 123},
    {"ArrowRight", 124},
    {"ArrowDown", 125},
    {"ArrowUp", 126},
}};

bool fraction(double value) { return value >= 0.0 && value <= 1.0; }  // NaN fails both
bool wheel_delta(double value) { return std::isfinite(value) && std::fabs(value) <= 1000.0; }

// DOM 0 main, 1 auxiliary, 2 secondary; the injector's 0 left, 1 right, 2 center.
uint32_t event_button(uint8_t dom) { return dom == 1 ? 2 : dom == 2 ? 1 : 0; }
// This and the next two mappings take the injector's button number, not the DOM's. A DOM button 2
// first becomes 1 in `event_button`, so its press is 3, its release 4 and its drag 7.
uint32_t press_type(uint32_t button) { return button == 0 ? 1 : button == 1 ? 3 : 25; }
uint32_t release_type(uint32_t button) { return button == 0 ? 2 : button == 1 ? 4 : 26; }
uint32_t drag_type(uint32_t button) { return button == 0 ? 6 : button == 1 ? 7 : 27; }

// Seconds to nanoseconds, with 500 ms for a negative, NaN or unrepresentable interval: the negated
// test catches NaN, and the upper bound, about 9.2 billion seconds, keeps the cast inside int64_t.
// An interval of 0.25 becomes 250,000,000 ns.
std::chrono::nanoseconds click_interval(double seconds) {
    constexpr double longest = static_cast<double>(std::numeric_limits<int64_t>::max()) / 1e9;
    if (!(seconds >= 0.0) || seconds >= longest) return std::chrono::milliseconds(500);
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

// The click state a release or drag of `button` carries.
int64_t click_of(const Session& session, uint32_t button) {
    // The release after a double click's second press carries 2, as that press did; a button other
    // than the last one pressed falls back to 1.
    return session.last_click_at && session.last_click_button == button ? session.click_count : 1;
}

int32_t rounded(double value) { return static_cast<int32_t>(std::round(value)); }  // halves away from zero

}  // namespace

Session start(const DisplayBounds& bounds, Uptime granted_at) {
    Session session;
    session.display_bounds = bounds;
    session.rate_window_start = granted_at;
    return session;
}

std::optional<uint16_t> key_code(std::string_view code) {
    for (const KeyName& name : key_names) {
        if (name.code == code) return name.key;
    }
    return std::nullopt;
}

bool input_valid(const remote_control::Input& input) {
    using Input = remote_control::Input;
    return std::visit(
        [](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, Input::Wheel>) {
                return wheel_delta(kind.dx) && wheel_delta(kind.dy);
            } else if constexpr (std::is_same_v<Kind, Input::Key>) {
                return key_code(kind.code).has_value();
            } else {
                return fraction(kind.x) && fraction(kind.y) && kind.button < 3;
            }
        },
        input.kind);
}

// Left and right keys set the same bit, so letting go of 56 while 60 is held keeps the shift flag.
// Key 57 adds no bit, though `sort_modifiers_last` moves it with the others.
uint64_t modifier_flags(const std::set<uint16_t>& held_keys) {
    uint64_t flags = 0;
    for (const uint16_t key : held_keys) {
        if (key == 56 || key == 60) flags |= platform::input::flag_shift;
        if (key == 59 || key == 62) flags |= platform::input::flag_control;
        if (key == 58 || key == 61) flags |= platform::input::flag_option;
        if (key == 55 || key == 54) flags |= platform::input::flag_command;
    }
    return flags;
}

std::vector<uint16_t> sort_modifiers_last(std::vector<uint16_t> codes) {
    // From {0, 55, 56, 123} this makes {0, 123, 55, 56}; a plain partition would not promise the
    // order inside each group.
    std::stable_partition(codes.begin(), codes.end(), [](uint16_t code) { return code < 54 || code > 62; });
    return codes;
}

Outcome inject(Session* session, const Checks& checks, uint64_t seq, const remote_control::Input& input, Uptime now,
               platform::input::InputInjector& injector) {
    using Input = remote_control::Input;
    if (!checks.call_page) return {std::unexpected(std::string("not this page's call"))};
    if (!checks.session || session == nullptr) return {std::unexpected(std::string("no grant"))};
    // Sequence numbers must rise but may skip: after 7, both 7 and 5 are refused and 9 is taken.
    // Refusing here, before anything is counted, means an invalid input uses up neither its number
    // nor a place in the rate window.
    if (!checks.grant_matches || seq <= session->last_seq || !input_valid(input))
        return {std::unexpected(std::string(invalid))};

    // A fixed window that restarts with the first input a whole second or more after it began.
    if (now < session->rate_window_start || now - session->rate_window_start < std::chrono::seconds(1)) {
        ++session->rate_count;
    } else {
        session->rate_window_start = now;
        session->rate_count = 1;
    }
    session->last_seq = seq;
    // The 500th input of a window still passes and the 501st ends control; its number is already
    // consumed.
    if (session->rate_count >= 501) return {std::unexpected(std::string("input rate exceeded")), true};

    const uint64_t flags = modifier_flags(session->held_keys);
    auto post = [&](const platform::input::Event& event) -> Outcome {
        if (auto failure = injector.post(event)) return {std::unexpected(std::move(*failure)), true};
        return {{}};
    };
    const DisplayBounds& bounds = session->display_bounds;
    // Maps 0..1 to global pixels and remembers the spot, which `release_all` needs for its button
    // releases. With an origin of 0 and a width of 1920, 0.5 gives 959.5.
    auto place = [&](double x, double y) {
        // x = 1 lands on the last column, not one past it.
        std::pair<double, double> at{bounds.x + (bounds.width - 1) * x, bounds.y + (bounds.height - 1) * y};
        session->last_pointer = at;
        return at;
    };

    if (const auto* down = std::get_if<Input::Down>(&input.kind)) {
        const auto [x, y] = place(down->x, down->y);
        const uint32_t button = event_button(down->button);
        session->held_buttons.insert(button);
        int64_t count = 1;
        // A press continues the click run only with the same button, within the interval, and
        // within 4 pixels on each axis of the previous press. After a first press at (100, 100),
        // one at (103, 98) in time counts 2, while one at (105, 100) starts again at 1.
        if (session->last_click_at && session->last_click_button == button && now >= *session->last_click_at &&
            now - *session->last_click_at <= click_interval(injector.double_click_interval()) &&
            std::fabs(x - session->last_click_pos.first) <= 4 && std::fabs(y - session->last_click_pos.second) <= 4) {
            count = session->click_count == std::numeric_limits<int64_t>::max() ? session->click_count
                                                                                : session->click_count + 1;
        }
        session->last_click_at = now;
        session->last_click_pos = {x, y};
        session->last_click_button = button;
        session->click_count = count;
        return post(MouseEvent{press_type(button), button, x, y, count, flags});
    }
    if (const auto* up = std::get_if<Input::Up>(&input.kind)) {
        const auto [x, y] = place(up->x, up->y);
        const uint32_t button = event_button(up->button);
        if (session->held_buttons.erase(button) == 0) return {{}};
        return post(MouseEvent{release_type(button), button, x, y, click_of(*session, button), flags});
    }
    if (const auto* move = std::get_if<Input::Move>(&input.kind)) {
        const auto [x, y] = place(move->x, move->y);
        if (session->held_buttons.empty()) return post(MouseEvent{5, 0, x, y, 0, flags});
        // Left before right before center.
        const uint32_t button = *session->held_buttons.begin();
        return post(MouseEvent{drag_type(button), button, x, y, click_of(*session, button), flags});
    }
    // Both signs flip and the vertical delta goes first: dx -3 with dy 120 becomes (-120, 3).
    if (const auto* wheel = std::get_if<Input::Wheel>(&input.kind))
        return post(ScrollEvent{-rounded(wheel->dy), -rounded(wheel->dx), flags});

    const auto& key = std::get<Input::Key>(input.kind);
    // The lookup cannot come back empty, because `input_valid` has refused unknown codes above.
    const uint16_t code = *key_code(key.code);
    if (key.down) {
        // A repeated press posts again but leaves one entry in the set, so one release clears it.
        session->held_keys.insert(code);
    } else if (session->held_keys.erase(code) == 0) {
        return {{}};
    }
    // A modifier's own press carries its flag; its release no longer does.
    return post(KeyEvent{code, key.down, modifier_flags(session->held_keys)});
}

void release_all(Session& session, platform::input::InputInjector& injector) {
    // A copy is walked because the loop erases from the set itself. Erasing before the flags are
    // computed gives each release the modifiers that remain: with 0 and 56 held, 0 goes up with
    // the shift flag, then 56 with none.
    const std::vector<uint16_t> keys =
        sort_modifiers_last(std::vector<uint16_t>(session.held_keys.begin(), session.held_keys.end()));
    // Ordinary keys go up while their modifiers still show.
    for (const uint16_t key : keys) {
        session.held_keys.erase(key);
        (void)injector.post(KeyEvent{key, false, modifier_flags(session.held_keys)});
    }
    // Taking the set empties the session, so a second call finds nothing to release. The early
    // return below loses no button, since `inject` stores a pointer place before it records a
    // press.
    const std::set<uint32_t> buttons = std::exchange(session.held_buttons, {});
    if (!session.last_pointer) return;
    const auto [x, y] = *session.last_pointer;
    for (const uint32_t button : buttons)
        (void)injector.post(MouseEvent{release_type(button), button, x, y, click_of(session, button), 0});
}

}  // namespace remote_control_input
