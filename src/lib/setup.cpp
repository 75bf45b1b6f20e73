#include "lib/setup.hpp"

#include "lib/backdrop.hpp"
#include "lib/downloads_word.hpp"
#include "lib/frame_autosave.hpp"
#include "lib/launch.hpp"
#include "lib/lifecycle.hpp"
#include "lib/log.hpp"
#include "lib/menu_commands.hpp"
#include "lib/navigation.hpp"
#include "lib/page_scripts.hpp"
#include "lib/run.hpp"
#include "lib/titlebar.hpp"
#include "platform/paths.hpp"

namespace lib {
namespace {

const WindowConfig* main_window_config(const AppContext& context) {
    for (const WindowConfig& window : context.windows)
        if (window.label == "main") return &window;
    return nullptr;
}

}  // namespace

shell::WindowSpec main_window_spec(const WindowConfig& config) {
    shell::WindowSpec spec;
    spec.label = config.label;
    spec.title = config.title;
    spec.url = config.url;
    spec.width = config.width;
    spec.height = config.height;
    spec.min_width = config.min_width;
    spec.min_height = config.min_height;
    spec.center = config.center;
    spec.resizable = config.resizable;
    spec.decorations = config.decorations;
    spec.visible = config.visible;
    spec.focus = config.focus;
    spec.accept_first_mouse = config.accept_first_mouse;
    spec.init_scripts.emplace_back(page_script("entity_windows"));
    spec.init_scripts.emplace_back(page_script("main_window"));
    return spec;
}

std::expected<void, std::string> setup(shell::App& app) {
    const AppContext& context = app_context();

    // Log folder, rotation, start line and what was logged before it, crash hook; without a log folder none
    // of them.
    open_log();

    // The menu bar, with the Edit additions that this web view has: pasting as plain text, checking spelling
    // while typing, smart copy and paste.
    install_menu_bar(app);
    register_page_window_commands(app);
    // Before any of GTK's file choosers is made: the first one makes GTK's reader of the desktop's recent files.
    downloads_word::guard_file_choosers();

    // Text-input defaults: spelling is checked as the person types; the quote and dash substitutions that
    // the defaults turn off do not exist in this web view.
    app.set_spell_checking(true);

    const WindowConfig* main = main_window_config(context);
    if (main != nullptr) {
        shell::WindowSpec spec = main_window_spec(*main);
        add_main_window_hooks(app, spec);
        // The title bar's header can only be put on a window that has not been shown yet.
        // A relaunch may ask for the window in the background (shown, the focus left where it is) or hidden.
        Launch asked = launch();
        bool visible = spec.visible && !asked.hidden, focus = spec.focus && !asked.background;
        spec.focus = focus;
        spec.visible = false;
        auto window = app.create_window(std::move(spec));
        if (!window) return std::unexpected(window.error());
        apply_kept_zoom(**window);
        on_mouse_side_button(app, **window);
        enable_speaker_selection(**window);
        if (!main->background_throttling) keep_pace_in_background(**window);
        // The title bar: the page's marker kept from the last run, the chrome, the first sync; then the
        // window's backdrop. Its downloads, closing and the quit question are the lifecycle plugin's.
        titlebar::attach_main_window(app, **window, titlebar::read_marker_file());
        backdrop::install_backdrop(app, **window);
        // Last before it shows: the frame of the last run replaces the size the title bar gave it.
        keep_main_window_frame(**window, main->min_width, main->min_height);
        if (visible) {
            if (focus) (*window)->focus();
            else (*window)->show();
        }
    }

    // Notification categories and Apple push registration happen only inside an application bundle,
    // which a Linux build never runs from.
    return {};
}

}  // namespace lib
