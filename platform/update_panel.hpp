#pragma once
// The update panel: the application's icon, a bold title, a text, release notes that scroll (list items
// with hanging indents) and a row of buttons whose first is the default, coloured with the page's accent.
// A modal panel stays above the application and takes the keyboard; a quiet one floats above without taking
// it. Main thread only; the GTK implementation lives in linux/update_panel_gtk.cpp.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::update_panel {

struct Content {
    std::string window_title;  // "Murmurly Updates"
    std::string title;
    std::string text;  // may be empty
    std::vector<std::string> buttons;
    std::optional<std::string> notes;
    std::string notes_heading;  // "What's New"
};

struct Colours {
    std::string normal;  // "#RRGGBB"
    std::string hover;
    std::string title;
};

// The colours for the desktop's light or dark look.
using ColoursFor = std::function<Colours(bool dark)>;

// Shows the panel; `done(answered, index)` is called once, on the main thread: a button's click answers its
// index (Return the first, Escape the second), closing the panel answers nothing. `quiet`: does not take the
// keyboard and keeps above. Answers a handle for close().
void* show(const Content& content, const ColoursFor& colours, bool quiet, std::function<void(bool, size_t)> done);

// Closes a panel that show() answered and that has not ended, unanswered.
void close(void* panel);

// Gives a quiet panel the keyboard: Return answers its first button from now on.
void raise(void* panel);

// For a notes line that is a list item (after leading blanks: one of • ◦ - – — * or digits followed by "."
// or ")", then at least one space or tab), the length in bytes of the line's beginning up to the item's
// text, where its wrapped lines start; none for any other line. Any thread.
std::optional<size_t> list_item_prefix(std::string_view line);

// How a web view's window stands; all false when it has none.
struct WindowState {
    bool visible = false;
    bool minimized = false;
    bool full_screen = false;
    bool active = false;  // it has the keyboard
};
WindowState window_state(void* platform_web_view);

// Whether a web view captures the microphone or the camera now (a call is going on in it).
bool capturing(void* platform_web_view);

// The panels open now, for tests.
size_t open_count();

}  // namespace platform::update_panel
