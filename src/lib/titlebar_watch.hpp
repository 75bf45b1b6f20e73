#pragma once
// What the title bar watches on the main window: its web view's address (another site loses the page's
// title bar and its zones at once) and the desktop's re-layouts of the window, of which one burst may
// place the controls again only so often. Main loop, but for RelayoutWindow, which is any thread.

#include "platform/shell_fwd.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace titlebar_watch {

// A burst of re-layouts: the calls within 100 ms of the first place the controls at once, up to 400 of
// them; after that one deferred pass stands for the rest.
inline constexpr std::chrono::milliseconds relayout_window{100};
inline constexpr unsigned relayout_calls = 400;

enum class Relayout {
    now,       // place the controls now
    deferred,  // queue the one deferred pass
    skip,      // a deferred pass is queued already
};

class RelayoutWindow {
public:
    Relayout call(std::chrono::steady_clock::time_point now);
    // The deferred pass runs: a later burst may queue another.
    void deferred_ran();

private:
    std::mutex m_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_start;
    unsigned m_count = 0;
    bool m_deferred = false;
};

// The main web view's address changed: the zones go at once; then, on the main loop, whether the view shows
// the own page is stored and the title bar synced.
void on_main_url_changed(shell::App& app, const std::string& url);

// The desktop laid the window out again: the controls are placed again while the mode is Overlay.
void on_views_changed(shell::App& app);

// The window entered or left full screen; an entry that has not stuck 3 s later is undone.
void on_full_screen_changed(shell::App& app, bool full);
inline constexpr std::chrono::seconds full_screen_check{3};

}  // namespace titlebar_watch
