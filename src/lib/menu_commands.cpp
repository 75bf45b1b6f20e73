/*
 * Keeps one menu bar for the process behind a mutex and carries out the clicks on it. A change
 * edits the kept bar under the lock, then queues a main-loop step that copies the menus and sets
 * them on the application. Clicks arrive in on_menu_event, which tries the stored handlers first
 * and then the built-in ids. Reload, home and history compare addresses with the main page's site
 * before they move a view, and a reload also starts a timer that recovers a page which does not
 * answer.
 */
#include "lib/menu_commands.hpp"

#include "base/runtime.hpp"
#include "lib/config.hpp"
#include "lib/lifecycle.hpp"
#include "lib/log.hpp"
#include "lib/navigation.hpp"
#include "lib/opener.hpp"
#include "lib/texts.hpp"
#include "lib/titlebar.hpp"
#include "platform/web_view.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lib {
namespace {

// The mutex guards every use of `bar`; code that needs the bar for longer takes a copy.
struct KeptBar {
    std::mutex mutex;
    MenuBar bar;
};

KeptBar& kept_bar() {
    // Never deleted, so a thread that still changes the bar while the process ends does not meet a
    // destroyed mutex.
    static auto* instance = new KeptBar;  // changed by status threads until the process ends
    return *instance;
}

// Sets the bar as it is then on the application: several changes in a row end in one bar, the last.
void apply_bar(shell::App& app) {
    std::vector<shell::Menu> menus;
    {
        // Held for the copy only, so that the shell is not called with the mutex locked.
        std::lock_guard lock(kept_bar().mutex);
        menus = kept_bar().bar.menus();
    }
    // After two quick changes the first queued call normally sets both, and the second finds equal
    // menus and leaves the widgets alone.
    if (app.menu_bar() != menus) (void)app.set_menu_bar(std::move(menus));
}

// Always on a later turn of the loop, also from the main loop: a change made by a click must not take the
// clicked item's widgets apart while they still handle the click.
void show_bar(shell::App& app) {
    (void)shell::run_on_main([&app] { apply_bar(app); });
}

// Runs `change` with the mutex held, so it may touch only the bar it is given: calling
// has_menu_item or another function that locks the same mutex from there would lock it twice. The
// application's bar is updated only when `change` answers true.
template <typename Change>
bool change_bar(shell::App& app, Change&& change) {
    bool changed = false;
    {
        std::lock_guard lock(kept_bar().mutex);
        changed = change(kept_bar().bar);
    }
    if (changed) show_bar(app);
    return changed;
}

// Callers capture locals by reference and read them right afterwards, so this relies on the
// callback having run before with_web_view returns. The body is skipped when there is no view.
void with_view(shell::Window& window, const std::function<void(void*)>& body) {
    window.with_web_view([&body](void* view) {
        if (view != nullptr) body(view);
    });
}

std::optional<boost::urls::url> current_url(shell::Window& window) { return parse_url(window.url()); }

// The page window the person works in; else the main window.
shell::Window* reload_target(shell::App& app) {
    for (shell::Window* window : app.windows()) {
        bool focused = false;
        with_view(*window, [&focused](void* view) { focused = platform::web_view::window_has_focus(view); });
        if (focused) return window;
    }
    return app.window("main");
}

}  // namespace

void install_menu_bar(shell::App& app) {
    {
        // Until this has run the kept bar has no menus, so put_menu_item answers false, whereas
        // set_menu_handler already works.
        std::lock_guard lock(kept_bar().mutex);
        // Plugins set up before the bar is built may have given the handlers of their items already.
        kept_bar().bar.set_menus(build_menu_bar(app.context().product_name));
    }
    // Applied directly and not queued: no click is being handled here that the change could
    // disturb.
    apply_bar(app);
}

MenuBar menu_bar_snapshot() {
    std::lock_guard lock(kept_bar().mutex);
    return kept_bar().bar;
}

bool put_menu_item(shell::App& app, size_t submenu, size_t index, shell::MenuItem item, MenuHandler handler) {
    return change_bar(app,
                      [&](MenuBar& bar) { return bar.insert(submenu, index, std::move(item), std::move(handler)); });
}

bool remove_menu_item(shell::App& app, std::string_view id) {
    return change_bar(app, [&](MenuBar& bar) { return bar.remove(id); });
}

bool set_menu_item_checked(shell::App& app, std::string_view id, bool checked) {
    return change_bar(app, [&](MenuBar& bar) { return bar.set_checked(id, checked); });
}

bool set_menu_item_enabled(shell::App& app, std::string_view id, bool enabled) {
    return change_bar(app, [&](MenuBar& bar) { return bar.set_enabled(id, enabled); });
}

bool set_menu_item_text(shell::App& app, std::string_view id, std::string text) {
    return change_bar(app, [&](MenuBar& bar) { return bar.set_text(id, std::move(text)); });
}

// Queues no update of the application's bar, because handlers are not part of the menus it shows.
void set_menu_handler(std::string_view id, MenuHandler handler) {
    std::lock_guard lock(kept_bar().mutex);
    kept_bar().bar.set_handler(id, std::move(handler));
}

bool has_menu_item(std::string_view id) {
    std::lock_guard lock(kept_bar().mutex);
    return kept_bar().bar.find(id).has_value();
}

void on_menu_event(shell::App& app, const std::string& id) {
    // Asked first, so a handler stored under a built-in id replaces the built-in command. It is
    // taken from a copy of the bar and runs unlocked, which lets it change menu items itself.
    if (MenuHandler handler = menu_bar_snapshot().handler(id)) return handler(app);
    if (id == "show_logs") return show_logs(app);
    if (id == "show_main") return show_main_window(app);
    if (id == "hide") return hide_application(app);
    if (id == "show_all") return show_application(app);
    if (id == "quit") return quit_from_menu(app);
    if (id == "reload") return reload_with_probe(app);
    // The window is shown even when there is no main page address to go to.
    if (id == "home") {
        show_main_window(app);
        shell::Window* main = app.window("main");
        std::optional<boost::urls::url> url = main_page_url();
        if (main != nullptr && url) go_home(*main, *url);
        return;
    }
    if (id == "back") return navigate_history(app, true);
    if (id == "forward") return navigate_history(app, false);
    if (id == "zoom_reset") return apply_zoom_command(app, ZoomStep::reset);
    if (id == "zoom_in") return apply_zoom_command(app, ZoomStep::in);
    if (id == "zoom_out") return apply_zoom_command(app, ZoomStep::out);
}

void quit_from_menu(shell::App&) { request_quit(); }

void apply_zoom_command(shell::App& app, ZoomStep step) {
    double level = next_zoom(page_zoom(), step);
    // Kept before the windows are touched, so that apply_kept_zoom gives a window built from now
    // on the same level.
    set_page_zoom(level);
    for (shell::Window* window : app.windows())
        with_view(*window, [level](void* view) { platform::web_view::set_zoom(view, level); });
    save_page_zoom(level);
    // The controls stand on the page's row, which the zoom moves.
    titlebar::sync_titlebar(app);
}

void apply_kept_zoom(shell::Window& window) {
    double level = page_zoom();
    with_view(window, [level](void* view) { platform::web_view::set_zoom(view, level); });
}

void reload_with_probe(shell::App& app) {
    shell::Window* target = reload_target(app);
    if (target == nullptr) return;
    std::optional<boost::urls::url> main;
    // Other windows get no address, so reload_main_page reloads them where they are.
    if (target->label() == "main") main = main_page_url();
    // Shared by the script's callback and the timer, either of which may be the last to use it.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    reload_main_page(*target, main, answered);
    try {
        watch_probe_answer(app, target->label(), answered);
    } catch (const std::system_error&) {
        // No run time: the reload goes on without its recovery.
    }
}

void reload_main_page(shell::Window& window, const std::optional<boost::urls::url>& main,
                      std::shared_ptr<std::atomic<bool>> answered) {
    // Any answer, an error too, shows the page's process still runs scripts.
    window.evaluate_script("0", [answered](const std::expected<std::string, std::string>&) { answered->store(true); });
    std::optional<boost::urls::url> here = current_url(window);
    // With a main address, a view that is off the site or has no readable address is brought back
    // to it, since a plain reload would stay on the foreign page.
    if (main && (!here || !is_same_site_page(*here, *main))) return window.load_url(std::string(main->buffer()));
    with_view(window, [](void* view) { platform::web_view::reload(view); });
}

void watch_probe_answer(shell::App& app, std::string label, std::shared_ptr<std::atomic<bool>> answered,
                        std::chrono::milliseconds wait) {
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime::io(), wait);
    // The handler holds the timer itself, because destroying the timer at the end of this function
    // would cancel the wait. The window is kept by label, not by pointer, as it may close in the
    // meantime.
    timer->async_wait([timer, &app, label = std::move(label), answered](const boost::system::error_code& error) {
        if (error || answered->load()) return;
        (void)shell::run_on_main([&app, label, answered] {
            shell::Window* window = app.window(label);
            // Checked again because the answer may come between the timer's end and this turn of
            // the main loop: at 1.6 seconds, say, with a wait of 1.5. Such a page is left running.
            if (window != nullptr && !answered->load()) recover_web_content(*window);
        });
    });
}

void recover_web_content(shell::Window& window) {
    // Read before the process is ended, so the address to load again does not depend on a view
    // that has lost its page.
    std::string address = window.url();
    if (!parse_url(address)) return;
    with_view(window, [](void* view) { platform::web_view::kill_web_content(view); });
    window.load_url(address);
}

// A view already on the site is left as it is, so its current page and state are not lost.
void go_home(shell::Window& window, const boost::urls::url& main) {
    std::optional<boost::urls::url> here = current_url(window);
    if (here && is_same_site_page(*here, main)) return;
    window.load_url(std::string(main.buffer()));
}

bool history_step_allowed(std::string_view entry_url, const boost::urls::url& main) {
    // An address that cannot be parsed counts as off the site.
    std::optional<boost::urls::url> entry = parse_url(entry_url);
    return entry && is_same_site_page(*entry, main);
}

void navigate_history(shell::App& app, bool back) {
    shell::Window* main = app.window("main");
    std::optional<boost::urls::url> url = main_page_url();
    if (main == nullptr || !url) return;
    // Looks at the entry's address before stepping, so the view never starts to load a page off
    // the site; without an entry in that direction nothing happens.
    with_view(*main, [&](void* view) {
        std::optional<std::string> entry = platform::web_view::history_url(view, back);
        if (entry && history_step_allowed(*entry, *url)) platform::web_view::step_history(view, back);
    });
}

void on_mouse_side_button(shell::App& app, shell::Window& main) {
    with_view(main, [&app](void* view) {
        // Keeps no window: navigate_history looks up "main" again at each press.
        platform::web_view::on_side_buttons(view, [&app](bool back) { navigate_history(app, back); });
    });
}

void show_logs(shell::App& app) {
    std::optional<std::filesystem::path> folder = log_folder();
    if (!folder) return;
    // The application outlives every opener it starts: the program's end ends one that still runs.
    ::opener::open_folder(*folder, [&app, shown = folder->string()](const std::string& why) {
        log_line(fmt::format("logs: the log folder {} is not opened: {}", shown, why));
        (void)shell::run_on_main([&app, shown] {
            std::string text(tr("logs.unopened.text"));
            // 6 is the length of "{path}"; only the first mark is replaced, and a text without one
            // is shown as it is.
            if (size_t mark = text.find("{path}"); mark != std::string::npos) text.replace(mark, 6, shown);
            app.message_dialog(app.window("main"), std::string(tr("logs.unopened.title")), text);
        });
    });
}

}  // namespace lib
