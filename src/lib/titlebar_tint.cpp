/*
 * Picks a light or dark look for the title-bar band and sets it on the platform's band. apply_tint
 * collects the page colour and the application's look, wanted_look compares the two, and is_dark
 * judges the colour.
 */
#include "lib/titlebar_tint.hpp"

#include "platform/shell.hpp"
#include "platform/window_chrome.hpp"

namespace titlebar_tint {

bool is_dark(const backdrop::Rgb& colour) {
    double red = colour.red / 255.0, green = colour.green / 255.0, blue = colour.blue / 255.0;
    // Pure green weighs 0.587 and counts as light; pure red, at 0.299, counts as dark.
    return 0.299 * red + 0.587 * green + 0.114 * blue < 0.5;
}

Look wanted_look(bool overlay, const std::optional<backdrop::Rgb>& background, bool app_dark) {
    if (!overlay || !background) return Look::none;
    bool dark = is_dark(*background);
    if (dark == app_dark) return Look::none;
    return dark ? Look::dark : Look::light;
}

void apply_tint(shell::App& app, bool overlay) {
    void* band = platform::window_chrome::band();
    if (band == nullptr) return;
    std::optional<backdrop::Rgb> colour;
    if (overlay)
        if (shell::Window* main = app.window("main")) colour = backdrop::window_colour(*main);
    platform::window_backdrop::set_look(band, wanted_look(overlay, colour, platform::window_backdrop::app_dark()));
}

}  // namespace titlebar_tint
