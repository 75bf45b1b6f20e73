/*
 * Turns the updates flow's show-or-hide decisions into a button in the title bar. A decision may
 * come from another thread, so it is posted to the main loop, where `g_app` tells whether an
 * application is still there to take it. Each accepted decision first clears both possible places,
 * so building again after a layout change takes the same path as a first show.
 */
#include "update/titlebar_update.hpp"

#include "lib/titlebar.hpp"
#include "platform/shell.hpp"
#include "platform/update_button.hpp"
#include "update/updates_ask.hpp"
#include "update/updates_flow.hpp"

#include <atomic>
#include <cmath>

namespace titlebar_update {
namespace {

namespace chrome = platform::window_chrome;

// The application whose title bar takes the decisions; none before `connect` and after `disconnect`.
std::atomic<shell::App*> g_app{nullptr};

}  // namespace

std::string_view title_key(bool overlay) { return overlay ? "updates.buttonShort" : "updates.button"; }

std::pair<double, double> band_origin(const chrome::Rect& zoom_control, const chrome::Rect& close,
                                      double button_height) {
    // A zoom control at x 40, 24 wide, gives x 74. A close control at y 8, 24 high, and a button
    // 21 high give 8 + 12 - 10.5 = 9.5, rounded to 10.
    double x = zoom_control.x + zoom_control.width + 10;
    // std::round rounds half away from zero.
    double y = std::round(close.y + close.height / 2 - button_height / 2);
    return {x, y};
}

void show_update_button(shell::App& app, bool show, const std::string& tooltip) {
    if (app.window("main") == nullptr || !chrome::attached()) return;
    if (!shell::is_main_thread()) return;
    // Both places are cleared because the mode may have changed since the button was put up.
    platform::update_button::remove_from(chrome::band());
    platform::update_button::remove_from(chrome::header_bar());
    if (show) {
        bool overlay = chrome::mode() == chrome::Mode::overlay;
        std::string title = updates_flow::tr_page_language(title_key(overlay));
        auto clicked = [] { updates_ask::check_now(); };
        std::optional<chrome::Rect> close = chrome::close_frame(), zoom_control = chrome::zoom_frame();
        // Overlay mode without a band or either control's frame falls back to the header bar,
        // still with the short title.
        if (overlay && chrome::band() != nullptr && close && zoom_control) {
            platform::update_button::put_on_band(
                chrome::band(), title, tooltip,
                [&](platform::update_button::Size size) { return band_origin(*zoom_control, *close, size.height); },
                clicked);
        } else {
            platform::update_button::pack_in_header_bar(chrome::header_bar(), title, tooltip, clicked);
        }
    }
    titlebar::sync_titlebar(app);
}

void connect(shell::App& app) {
    g_app = &app;
    updates_flow::set_button_sink([](bool shown, const std::string& tooltip) {
        (void)shell::run_on_main([shown, tooltip] {
            // Read when the task runs, not when it is posted: a decision queued before
            // `disconnect` then finds null and does nothing.
            if (shell::App* app = g_app.load()) show_update_button(*app, shown, tooltip);
        });
    });
    titlebar::set_layout_listener([] { updates_flow::button_layout_changed(); });
}

void disconnect() {
    g_app = nullptr;
    updates_flow::set_button_sink({});
    titlebar::set_layout_listener({});
}

}  // namespace titlebar_update
