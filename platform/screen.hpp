#pragma once
// What this machine allows of screen sharing and remote control, asked afresh at each call because a
// display or an X server extension can come and go. Any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::screen {

// One active display (on X11: a RandR monitor, named and numbered by its first output).
struct ActiveDisplay {
    uint32_t id = 0;
    std::string name;
    int64_t x = 0;
    int64_t y = 0;
    uint32_t width = 0;  // pixels
    uint32_t height = 0;
    bool operator==(const ActiveDisplay&) const = default;
};

class Platform {
public:
    virtual ~Platform() = default;
    // The screen can be captured at all (on X11: the shared-memory extension is there).
    virtual bool capture_available() = 0;
    // Input may be injected (on X11: the test extension is there).
    virtual bool input_trusted() = 0;
    // Capture is permitted (X11 has no such permission, so always).
    virtual bool capture_allowed() = 0;
    // The main display is active and of positive size (on X11: the primary monitor, else the first).
    virtual bool main_display_usable() = 0;
    // The active displays, main display first, the others in the system's order.
    virtual std::vector<ActiveDisplay> displays() = 0;
};

// The system's, on the X server of $DISPLAY; without one, nothing is available.
std::shared_ptr<Platform> system_platform();

}  // namespace platform::screen
