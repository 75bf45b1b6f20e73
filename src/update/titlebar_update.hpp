#pragma once
// The main window's Update button: when the updates flow decides that a ready version should be offered,
// a small button in the title bar starts the same check the menu's "check_updates" item does. On the band
// beside the window's own controls when the page is drawn under the title bar, else at the end of the
// header bar. Main loop.

#include "platform/shell_fwd.hpp"
#include "platform/window_chrome.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace titlebar_update {

// The title's text key: the short one on the band, the long one in the header bar.
std::string_view title_key(bool overlay);

// Where a button of this height stands on the band: 10 right of the maximize control, centred on the
// close control (rounded half away from zero).
std::pair<double, double> band_origin(const platform::window_chrome::Rect& zoom_control,
                                      const platform::window_chrome::Rect& close, double button_height);

// Removes any earlier button, then (`show`) adds one with the tooltip, and syncs the title bar so that the
// room the page is told takes the button in. Main loop only; elsewhere it only removes.
void show_update_button(shell::App& app, bool show, const std::string& tooltip);

// Hands the updates flow's button decisions to `show_update_button` on the main loop, and has a change of
// the title bar's layout build a shown button again.
void connect(shell::App& app);
// The application ends: no decision reaches it any more.
void disconnect();

}  // namespace titlebar_update
