#pragma once
// The title bar's Update button on the toolkit: one small button, named so that it is found and removed
// again, either on the band over the page (beside the window's own controls) or at the end of the header
// bar. The GTK implementation lives in update_button_gtk.cpp. Main loop.

#include <functional>
#include <optional>
#include <string>

namespace platform::update_button {

// The name every Update button carries.
inline constexpr const char* name = "app.murmurly.update";

struct Size {
    double width = 0;
    double height = 0;
};

// Destroys every child named `name` of the container (a GtkContainer*; nullptr does nothing).
void remove_from(void* container);

// Puts a new button on the band (a GtkFixed*) at the point `place` answers for the button's size.
void put_on_band(void* band, const std::string& title, const std::string& tooltip,
                 const std::function<std::pair<double, double>(Size)>& place, std::function<void()> clicked);

// Packs a new button at the end of the header bar (a GtkHeaderBar*).
void pack_in_header_bar(void* header_bar, const std::string& title, const std::string& tooltip,
                        std::function<void()> clicked);

}  // namespace platform::update_button
