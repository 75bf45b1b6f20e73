#pragma once
// The top-level windows an X server shows: without a window manager, a program's windows are the root
// window's own children. Include it after the test framework: Xlib's macros (Bool, None, Status) would
// rename the framework's names.

#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace test_support {

// A top-level window as the X server shows it, where it lies on the root window.
struct ShownWindow {
    ::Window id = 0;
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
};

// The window's title as its program set it (_NET_WM_NAME); empty when it has none.
std::string window_title(Display* x, ::Window window);

// The mapped, titled top-level windows, lowest first. With `popups`, the override-redirect ones instead (open
// menus, untitled, and the cards of a notification service), titled or not.
std::vector<ShownWindow> shown_windows(Display* x, bool popups = false);

// The mapped top-level window titled `title`, the topmost when there are several.
std::optional<ShownWindow> shown_window(Display* x, const std::string& title);

// The topmost viewable top-level window (titled, untitled or a popup) that holds the point (`at_x`, `at_y`)
// of the root window; 0 when none does.
::Window window_at(Display* x, int at_x, int at_y);

// The window manager's close button: WM_DELETE_WINDOW sent to the window, and the server's queue flushed.
void ask_to_close(Display* x, ::Window window);

// A key of the real keyboard (XTest), with Control held when `control`, and the server's queue flushed.
void press_key(Display* x, KeySym key, bool control = false);

// Whether the keyboard's focus is in `window`: on it, or on a window inside it (under a window manager GTK gives
// it to a child of its own).
bool has_keyboard_focus(Display* x, ::Window window);

}  // namespace test_support
