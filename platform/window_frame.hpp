#pragma once
// A window's place on the screen, as it is kept between runs: where it stands, its size when it is neither
// maximized nor full screen, and whether it is maximized; the usable areas of the display it may be put
// back on. The GTK implementation lives in window_frame_gtk.cpp. Main loop.

#include "platform/page_view.hpp"
#include "platform/shell_fwd.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace platform::window_frame {

struct Placement {
    // The window's ordinary frame: its position on the screen (the top-left corner the desktop places it
    // by) and its whole size, title bar included.
    page_view::Frame frame;
    bool maximized = false;
    bool operator==(const Placement&) const = default;
};

// Where the window stands now; its ordinary frame is the last one it had while neither maximized nor full
// screen. Nothing for a window not on the screen yet.
std::optional<Placement> placement(shell::Window& window);

// The usable area (without panels and docks) of each monitor of the window's display, the primary first.
std::vector<page_view::Frame> work_areas(shell::Window& window);

// Before the window is first shown: its size, its position unless `with_position` is false (the window then
// goes where it would have), and maximized when the placement says so.
void restore(shell::Window& window, const Placement& placement, bool with_position);

// Runs `changed` `delay_ms` after the window was moved, resized, maximized or unmaximized; the changes
// within that time are told once, so a window dragged about is told a few times a second at most. Nothing
// is told once the window is destroyed.
void watch(shell::Window& window, int delay_ms, std::function<void()> changed);

}  // namespace platform::window_frame
