#pragma once
// Injecting the pointer, button, wheel and key events of a remote controller into this machine's session.
// Key codes and mouse event types are the controller protocol's own virtual numbering; each backend maps
// them to its system's. Called under the control state's lock, one event at a time; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace platform::input {

// Modifier bits an event carries.
inline constexpr uint64_t flag_shift = uint64_t{1} << 17;
inline constexpr uint64_t flag_control = uint64_t{1} << 18;
inline constexpr uint64_t flag_option = uint64_t{1} << 19;
inline constexpr uint64_t flag_command = uint64_t{1} << 20;

struct KeyEvent {
    uint16_t code = 0;  // virtual key code
    bool down = false;
    uint64_t flags = 0;
    bool operator==(const KeyEvent&) const = default;
};

// `type`: 1/2 left press/release, 3/4 right, 25/26 other; 5 moved; 6, 7, 27 dragged with left, right, other.
// `button`: 0 left, 1 right, 2 center. `click_count` 0 means no click state.
struct MouseEvent {
    uint32_t type = 0;
    uint32_t button = 0;
    double x = 0;
    double y = 0;
    int64_t click_count = 0;
    uint64_t flags = 0;
    bool operator==(const MouseEvent&) const = default;
};

// Pixels; the first wheel is the vertical one, positive away from the person (up), the second the horizontal.
struct ScrollEvent {
    int32_t vertical = 0;
    int32_t horizontal = 0;
    uint64_t flags = 0;
    bool operator==(const ScrollEvent&) const = default;
};

using Event = std::variant<KeyEvent, MouseEvent, ScrollEvent>;

class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Posts one event; a failure text when it could not be made or posted.
    virtual std::optional<std::string> post(const Event& event) = 0;
    // The system's double-click interval in seconds; NaN or a negative value when it can't be read.
    virtual double double_click_interval() = 0;
};

}  // namespace platform::input

namespace platform::input {

// Injects through the X server of $DISPLAY with the XTest extension; every post fails while no server
// with it can be reached.
std::unique_ptr<InputInjector> x11_injector();

}  // namespace platform::input
