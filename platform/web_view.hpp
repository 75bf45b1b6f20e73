#pragma once
// What the menu commands do to a window's web view: its zoom, reload, history steps, the kill of its web
// content process, whether its window has the focus, and its mouse's side buttons; and the engine's own
// features of the view. Each takes the platform web view that shell::Window::with_web_view hands over.
// Main loop.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::web_view {

void set_zoom(void* view, double level);
double zoom(void* view);

void reload(void* view);

// The address of the entry one step back (or forward) in the view's history; none at its end.
std::optional<std::string> history_url(void* view, bool back);
void step_history(void* view, bool back);

// Ends the view's web content process; the view shows nothing until it loads again.
void kill_web_content(void* view);

// True when the view's window is the active one.
bool window_has_focus(void* view);

// Calls `step` with true for the back side button (8) and false for the forward one (9) pressed over the
// view; the press goes on to the page unchanged.
void on_side_buttons(void* view, std::function<void(bool back)> step);

// Turns the engine's feature named `identifier` (as the engine lists its features at run time) on or off
// for the view; false when this engine has no such feature or there is no view.
bool set_feature(void* view, std::string_view identifier, bool enabled);

}  // namespace platform::web_view
