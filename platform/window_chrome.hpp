#pragma once
// The main window's chrome: the header bar of the ordinary title bar, or, when the page draws under the
// title bar, the window's own controls (close, minimize, maximize) in a band over the top of the web view
// that drags the window where the page says. What goes where is the application's to decide; this layer
// only builds and moves the widgets and reports what the person and the desktop do. The GTK implementation
// lives in linux/window_chrome_gtk.cpp. Main loop: everything here, hooks included.

#include "platform/shell_fwd.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace platform::window_chrome {

enum class Mode {
    plain,    // the header bar: the window's title and the desktop's own buttons
    overlay,  // no title strip: the page under the band, the window's controls on the page's row
    full,     // full screen: no title strip, no controls
};

// A widget's frame in window points, from the top-left corner of the web view (y grows downward).
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// What the desktop's setting for a double click on a title bar asks.
enum class DoubleClick { toggle_maximize, minimize, lower, none };

struct Hooks {
    // A left press without Control at this point of the band (web view coordinates, window points; the
    // centre of the pixel pressed): true starts a drag of the window and the page never sees the press; false
    // lets the page have it. A press of a triple click asks too.
    std::function<bool(double x, double y)> drags_at;
    // A double press there: what to do with the window, or nothing when the point does not drag.
    std::function<std::optional<DoubleClick>(double x, double y)> double_click_at;
    // The main web view's address changed (empty when it has none).
    std::function<void(const std::string& url)> url_changed;
    // The window entered (true) or left (false) full screen.
    std::function<void(bool full)> full_screen_changed;
    // The program is about to ask the desktop for full screen (its own request: the menu's); the desktop
    // tells only once the window is in it.
    std::function<void()> full_screen_will_enter;
    // The desktop moved or resized the window, or its key state changed: the controls may need placing again.
    std::function<void()> layout_changed;
};

// Puts the chrome on the main window. Call it once, before the window is first shown: the header bar
// can only become a window's title bar before the window is realized. Answers false when the window has
// no web view.
bool attach(shell::Window& window, Hooks hooks);
bool attached();

// The mode as last set; plain before the first.
Mode mode();
void set_mode(Mode mode);

// The header bar (a GtkHeaderBar*) shown in Plain, and the band (a GtkFixed*) over the top of the web
// view that holds the controls in Overlay; nullptr before attach. A widget added to the band takes clicks
// itself; the band passes everything else to the page or its drags.
void* header_bar();
void* band();
// The band's height in window points (96 CSS px at the page's zoom).
void set_band_height(double height);

// The controls' size as the desktop's theme draws them, and the distance from one control's left edge to
// the next one's: measured once when the chrome is attached.
Rect control_size();
double control_spacing();

// Moves the three controls (close, minimize, maximize) to these frames and shows them (Overlay), or hides
// them (nullopt).
void place_controls(const std::optional<std::array<Rect, 3>>& frames);
// Where the controls stand, from the top of the web view; nullopt while they are hidden.
std::optional<Rect> close_frame();
std::optional<Rect> zoom_frame();
// The frame of the band's first widget other than the controls (a button that stands right of them).
std::optional<Rect> band_extra_frame();

// Synchronises the chrome with the title bar's state: the application installs the work (set_sync), and
// anyone that changed what the chrome shows (a button added to the band) calls sync().
void set_sync(std::function<void()> work);
void sync();

bool is_full_screen();
// Announces the program's own request for full screen of `window` before it is asked: the hook above hears
// it when the window is the one with the chrome.
void will_enter_full_screen(shell::Window& window);
// Runs `body` once on the main loop after `delay`.
void run_later(std::chrono::milliseconds delay, std::function<void()> body);

// The desktop's setting "gtk-titlebar-double-click".
std::string double_click_setting();

// Drops the chrome's hold on the window (it is being destroyed) and the hooks.
void detach();

}  // namespace platform::window_chrome
