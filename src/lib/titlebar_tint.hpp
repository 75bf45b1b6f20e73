#pragma once
// The tint of the main window's own title-bar controls and drag band while the page is drawn under them:
// light or dark to match the page's colour where that differs from the application's own look. The look
// rule is plain logic; applying it is the main loop's.

#include "lib/backdrop.hpp"
#include "platform/shell_fwd.hpp"
#include "platform/window_backdrop.hpp"

#include <optional>

namespace titlebar_tint {

// What the controls and the band are told: nothing (they follow the application), or a look of their own.
using Look = platform::window_backdrop::Look;

// 0.299 red + 0.587 green + 0.114 blue, each component 0 to 1, below 0.5.
bool is_dark(const backdrop::Rgb& colour);

// The look wanted: none outside the overlaid title bar or without a colour; else the colour's look when it
// differs from the application's, none when they agree.
Look wanted_look(bool overlay, const std::optional<backdrop::Rgb>& background, bool app_dark);

// Gives the main window's band, and the controls and buttons on it, the look wanted for the main window's
// colour: called by every sync of the title bar (overlay: its mode is Overlay) and when the main window takes
// a new colour in Overlay. Outside Overlay, full screen included, the look is cleared. Main loop.
void apply_tint(shell::App& app, bool overlay);

}  // namespace titlebar_tint
