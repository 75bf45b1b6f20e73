#pragma once
// The menu commands: the process-wide menu bar and its run-time items, the handler of every click, the
// page zoom steps, reload with its health probe and the web content's recovery, home, the history steps
// (also from the mouse's side buttons), the log folder and quitting. The handler and the web-view work run
// on the main loop; the bar's changes may come from any thread.

#include "lib/menu_bar.hpp"
#include "lib/page_zoom.hpp"
#include "platform/shell.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace lib {

// The page's answer to the reload probe must come within this, or its web content is started anew.
inline constexpr std::chrono::milliseconds probe_wait{1500};

// Builds the menu bar in the UI language, keeps it as the process's bar and sets it on the application.
// Main loop.
void install_menu_bar(shell::App& app);

// The process's bar as it is now.
MenuBar menu_bar_snapshot();

// Run-time items. Any thread: the change is made at once and the application's bar follows on the main
// loop. Each answers whether the bar changed.
bool put_menu_item(shell::App& app, size_t submenu, size_t index, shell::MenuItem item, MenuHandler handler = {});
bool remove_menu_item(shell::App& app, std::string_view id);
bool set_menu_item_checked(shell::App& app, std::string_view id, bool checked);
bool set_menu_item_enabled(shell::App& app, std::string_view id, bool enabled);
bool set_menu_item_text(shell::App& app, std::string_view id, std::string text);
void set_menu_handler(std::string_view id, MenuHandler handler);
bool has_menu_item(std::string_view id);

// The menu-event handler: a plugin's item goes to its handler, the bar's own ids to their commands; any
// other id does nothing.
void on_menu_event(shell::App& app, const std::string& id);

// Quitting from the menu: the lifecycle's quit, which asks first during a call or an agent's turn.
void quit_from_menu(shell::App& app);

// Zoom: the next level from the kept one, kept, set on every window, saved to the file.
void apply_zoom_command(shell::App& app, ZoomStep step);
// A window's web view at the kept level; run after each window is built.
void apply_kept_zoom(shell::Window& window);

// Reload with the probe: the focused page window, else "main"; the main page URL goes along for "main".
void reload_with_probe(shell::App& app);
// The main loop's part for one web view: the probe, then the load of the main page URL when the view is
// off the site (only when that URL came along), else a reload.
void reload_main_page(shell::Window& window, const std::optional<boost::urls::url>& main,
                      std::shared_ptr<std::atomic<bool>> answered);
// The watcher, a timer on the run time: after the wait, a window of that label still there whose page did
// not answer gets its web content recovered. Returns at once.
void watch_probe_answer(shell::App& app, std::string label, std::shared_ptr<std::atomic<bool>> answered,
                        std::chrono::milliseconds wait = probe_wait);
// Ends the view's web content process and loads its address again; nothing without an address.
void recover_web_content(shell::Window& window);

// Home: the main page again unless the view already shows a page of the site.
void go_home(shell::Window& window, const boost::urls::url& main);

// One step back (true) or forward in the main window's history, only onto a page of the site.
void navigate_history(shell::App& app, bool back);
// Whether a history entry's address may be stepped to.
bool history_step_allowed(std::string_view entry_url, const boost::urls::url& main);

// Installs the side-button step on the main window: 8 back, 9 forward.
void on_mouse_side_button(shell::App& app, shell::Window& main);

// Opens the log folder with the system's opener; nothing when it does not resolve. Where the opener cannot
// open it (none is installed, or none opens folders), the person is told in a message that names the folder,
// and the log says why.
void show_logs(shell::App& app);

}  // namespace lib
