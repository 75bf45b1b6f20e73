#pragma once
// What a page window's backdrop needs of the toolkit: the causes to measure the page again, the colour put
// on the window and its web view, the desktop's light or dark look, and a timer that ends with the window.
// The WebKitGTK implementation lives in window_backdrop_gtk.cpp. Main loop: everything here, callbacks too.

#include "platform/shell_fwd.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace platform::window_backdrop {

enum class Cause {
    loaded,        // the page finished loading
    look_changed,  // the desktop's theme or its dark preference changed
    resizing,      // the window's size changed
    resize_ended,  // no size change for a while after some: the resize is over
    focus,         // the window gained or lost the keyboard focus
};

// How long the window's size must stay put after a change before the resize counts as over.
inline constexpr std::chrono::milliseconds resize_settles_after{250};

// Calls `changed` with each cause until the window's web view is destroyed; then drops `changed`, so what
// it holds ends with the window.
void watch(shell::Window& window, std::function<void(Cause)> changed);

// The window's background and its web view's, in sRGB (red, green, blue).
void set_background(shell::Window& window, const std::array<uint8_t, 3>& colour);
// The colour last set; none before the first.
std::optional<std::array<uint8_t, 3>> background(shell::Window& window);

// Runs `body` once after `delay`, unless the window's web view is destroyed first.
void later(shell::Window& window, std::chrono::milliseconds delay, std::function<void()> body);

// The application's own look is dark: the desktop prefers the dark variant of the theme, or the theme is a
// dark one by its name.
bool app_dark();

// A look of a widget's own, for it and what it holds: none follows the application's.
enum class Look { none, light, dark };
// Gives the widget (a GtkWidget*; nullptr does nothing) the look when it has another one.
void set_look(void* widget, Look look);
Look look(void* widget);

}  // namespace platform::window_backdrop
