/*
 * Reacts to three events of the main window: a new address, a re-layout and a full-screen change.
 * Address and full-screen changes store the new state first and then sync the title bar.
 * Re-layouts go through one shared RelayoutWindow, which decides whether the controls are placed
 * now, in one queued pass or not at all.
 */
#include "lib/titlebar_watch.hpp"

#include "lib/config.hpp"
#include "lib/invoke.hpp"
#include "lib/titlebar.hpp"
#include "lib/titlebar_band.hpp"
#include "platform/shell.hpp"
#include "platform/window_chrome.hpp"

namespace titlebar_watch {
namespace {

RelayoutWindow& relayouts() {
    static RelayoutWindow* instance = new RelayoutWindow;  // used by the main loop until the process ends
    return *instance;
}

void replace_controls_if_overlay() {
    std::optional<double> row = titlebar::lights_target();
    if (!row || platform::window_chrome::is_full_screen()) return;
    platform::window_chrome::place_controls(titlebar::control_frames(*row, platform::window_chrome::control_size(),
                                                                     platform::window_chrome::control_spacing()));
}

}  // namespace

Relayout RelayoutWindow::call(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(m_mutex);
    // A clock reading before the start counts as inside the window.
    if (!m_start || (now > *m_start && now - *m_start > relayout_window)) {
        m_start = now;
        m_count = 1;
        return Relayout::now;
    }
    ++m_count;
    // The opening call counts as 1, so call 400 still places at once, call 401 defers, and later
    // ones skip while that pass waits.
    if (m_count <= relayout_calls) return Relayout::now;
    if (m_deferred) return Relayout::skip;
    // A new window does not clear this, so two passes are never queued together.
    m_deferred = true;
    return Relayout::deferred;
}

void RelayoutWindow::deferred_ran() {
    std::lock_guard lock(m_mutex);
    m_deferred = false;
}

void on_main_url_changed(shell::App& app, const std::string& url) {
    bool own = !url.empty() && lib::is_own_page(lib::app_context().frontend_url, url);
    // Done before the hop to the main loop, so the former page's zones catch no press in between.
    titlebar_band::set_drag_zones({});
    (void)shell::run_on_main([&app, own] {
        titlebar::set_own_page(own);
        titlebar::sync_titlebar(app);
    });
}

void on_views_changed(shell::App&) {
    switch (relayouts().call(std::chrono::steady_clock::now())) {
        case Relayout::now: replace_controls_if_overlay(); break;
        case Relayout::deferred:
            (void)shell::run_on_main([] {
                // Cleared before placing, so a re-layout that arrives during the placement can
                // queue a new pass.
                relayouts().deferred_ran();
                replace_controls_if_overlay();
            });
            break;
        case Relayout::skip: break;
    }
}

void on_full_screen_changed(shell::App& app, bool full) {
    titlebar::set_full_screen(full);
    titlebar::sync_titlebar(app);
    if (!full) return;
    platform::window_chrome::run_later(full_screen_check, [&app] {
        // Undoes the entry only where the stored state says full screen and the window is not.
        if (platform::window_chrome::is_full_screen() || !titlebar::state().full_screen) return;
        titlebar::set_full_screen(false);
        titlebar::sync_titlebar(app);
    });
}

}  // namespace titlebar_watch
