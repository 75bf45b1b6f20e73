/*
 * Keeps the main window's title bar, its controls and the page's layout in agreement. Reports from
 * the page and from the window's hooks change one shared state behind a lock; plan_sync turns that
 * state into a mode and a placement row, and sync_titlebar applies them to the window, measures
 * the room the controls take and passes it to the page. attach_main_window has to run before any
 * of this shows, because sync_titlebar returns at once while no chrome is attached. The page's
 * marker also goes to a small file, so that the next start can choose the mode before the page
 * reports.
 */
#include "lib/titlebar.hpp"

#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "lib/config.hpp"
#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "lib/page_scripts.hpp"
#include "lib/page_zoom.hpp"
#include "lib/titlebar_band.hpp"
#include "lib/titlebar_tint.hpp"
#include "lib/titlebar_watch.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>

namespace titlebar {
namespace {

namespace fs = std::filesystem;
namespace chrome = platform::window_chrome;

// The mutex is not recursive: code that holds it must not call state(), lights_target() or another
// function here that locks it.
struct Kept {
    std::mutex mutex;
    State state;
    std::optional<double> lights_target;
    std::function<void()> layout_listener;
    state_file::KeptFile file{marker_file_max_bytes, lib::log_line};
};

Kept& kept() {
    static Kept* instance = new Kept;  // read by the page commands until the process ends
    return *instance;
}

// The result is spliced into JavaScript, where "nan" or "inf" would be an unknown name, hence "0"
// for those. to_chars ignores the locale and writes the shortest exact form, so 78.5 gives "78.5"
// and 28.0 gives "28"; that form always fits in 32 bytes.
std::string number_text(double value) {
    if (!std::isfinite(value)) return "0";
    if (value == 0) value = 0;  // no "-0"
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "0";
    return std::string(buffer, end);
}

chrome::Mode chrome_mode(TitlebarMode mode) {
    switch (mode) {
        case TitlebarMode::Overlay: return chrome::Mode::overlay;
        case TitlebarMode::Full: return chrome::Mode::full;
        case TitlebarMode::Plain: return chrome::Mode::plain;
    }
    return chrome::Mode::plain;
}

// Null until attach_main_window assigns through the returned reference; titlebar_page checks for
// that.
shell::App*& main_app() {
    static shell::App* app = nullptr;
    return app;
}

}  // namespace

std::string_view mode_name(TitlebarMode mode) {
    switch (mode) {
        case TitlebarMode::Overlay: return "Overlay";
        case TitlebarMode::Plain: return "Plain";
        case TitlebarMode::Full: return "Full";
    }
    return "Plain";
}

// Full screen is tested first, yet it leaves the marker alone: with marker 3 on the own page the
// mode is Full, and Overlay again once full screen ends.
TitlebarMode decide_mode(bool own_page, uint8_t marker, bool full_screen) {
    if (full_screen) return TitlebarMode::Full;
    if (own_page && marker != 0) return TitlebarMode::Overlay;
    return TitlebarMode::Plain;
}

// std::clamp would hand a NaN back unchanged, so the finite test comes first. Infinity therefore
// gives 30, not the upper bound 60.
double clamp_row(double row) {
    if (!std::isfinite(row)) return default_row;
    return std::clamp(row, min_row, max_row);
}

// The minimum is taken in 64 bits, before narrowing: 256 gives 9, where a plain cast would give 0
// and turn the overlay off.
uint8_t clamp_marker(uint64_t marker) { return static_cast<uint8_t>(std::min<uint64_t>(marker, max_marker)); }

double round2(double value) { return std::round(value * 100) / 100; }

// For row 30, controls of 14 by 14 and spacing 20, the left edges are 16, 36 and 56 and the tops
// are all 23.
std::array<Rect, 3> control_frames(double row, Rect size, double spacing) {
    std::array<Rect, 3> frames;
    for (size_t i = 0; i < frames.size(); ++i)
        frames[i] = {controls_left + static_cast<double>(i) * spacing, row - size.height * 0.5, size.width,
                     size.height};
    return frames;
}

// The frames are in window points, and dividing by the zoom undoes the factor plan_sync put on the
// row. Row 30 at zoom 2 is placed at 60; with 14-point controls spaced by 20 the close control's
// top is 53, so w is (70 + 10) / 2 = 40, h is (53 + 14 + 8) / 2 = 37.5 and cy is 30 again.
Room room_of(Rect close, Rect zoom_control, std::optional<Rect> extra, double zoom) {
    double right = extra ? extra->x + extra->width : zoom_control.x + zoom_control.width;
    double scale = zoom > 0 ? zoom : 1;
    return {round2((right + 10) / scale), round2((close.y + close.height + 8) / scale),
            round2((close.y + close.height * 0.5) / scale), true};
}

// The leading test makes the script do nothing on a page that has not defined the object, instead
// of throwing.
std::string room_script(const Room& room) {
    return "window.__murmurlyTitlebar && window.__murmurlyTitlebar.room(" + number_text(room.w) + ", " +
           number_text(room.h) + ", " + number_text(room.cy) + ", " + (room.overlay ? "true" : "false") + ")";
}

nlohmann::json room_answer(const Room& room) {
    auto number = [](double value) -> nlohmann::json {
        if (!std::isfinite(value)) return nullptr;
        return value;
    };
    return nlohmann::json::array({number(room.w), number(room.h), number(room.cy), room.overlay});
}

State state() {
    std::lock_guard lock(kept().mutex);
    return kept().state;
}

void set_marker(uint8_t marker) {
    std::lock_guard lock(kept().mutex);
    kept().state.marker = marker;
}

void set_own_page(bool own_page) {
    std::lock_guard lock(kept().mutex);
    kept().state.own_page = own_page;
}

void set_full_screen(bool full_screen) {
    std::lock_guard lock(kept().mutex);
    kept().state.full_screen = full_screen;
}

// All three fields change under one lock, so a plan cannot pair the new marker with the old row.
void page_reported(uint64_t marker, double row) {
    std::lock_guard lock(kept().mutex);
    kept().state.marker = clamp_marker(marker);
    kept().state.row = clamp_row(row);
    kept().state.own_page = true;
}

// The mode becomes empty again, so the next plan counts as a mode change. The layout listener
// stays.
void reset() {
    std::lock_guard lock(kept().mutex);
    kept().state = State{};
    kept().lights_target.reset();
    kept().file.forget();
}

// Comparing and storing happen under one lock, so a change is reported once and the caller must
// apply the plan it gets. With marker 1 and row 30, the first call at zoom 1.5 reports both
// changes and row 45; a repeat reports none; zoom 2 then reports only a new placement, 60.
SyncPlan plan_sync(double zoom) {
    std::lock_guard lock(kept().mutex);
    State& state = kept().state;
    SyncPlan plan;
    plan.mode = decide_mode(state.own_page, state.marker, state.full_screen);
    // The stored mode is empty at the start and so differs from every mode: the first sync applies
    // even Plain.
    plan.mode_changed = state.mode != plan.mode;
    state.mode = plan.mode;
    bool overlay = plan.mode == TitlebarMode::Overlay;
    plan.placement_row = overlay ? state.row * zoom : 0;
    bool was_placed = state.placed;
    plan.placement_changed = was_placed != overlay || (overlay && state.placed_row != plan.placement_row);
    state.placed = overlay;
    state.placed_row = plan.placement_row;
    // Where the controls must stay while the desktop lays the window out again.
    if (overlay) kept().lights_target = plan.placement_row;
    else kept().lights_target.reset();
    return plan;
}

std::optional<double> lights_target() {
    std::lock_guard lock(kept().mutex);
    return kept().lights_target;
}

std::optional<fs::path> state_file_path() {
    fs::path home = platform::paths::home_folder();
    if (home.empty()) return std::nullopt;
    return platform::paths::app_data_folder(home, std::string(lib::bundle_identifier)) / "titlebar";
}

// The range is checked after each digit, so value never exceeds 2559 and a long run of digits
// cannot overflow. "+7" gives 7, "300" and "+" give 0, and "200" stays 200, since the limit of 9
// is not applied here.
uint8_t parse_page_marker(std::string_view text) {
    std::string_view digits = utf8::trim(text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return 0;
    }
    return static_cast<uint8_t>(value);
}

uint8_t read_marker_file() {
    std::optional<fs::path> path = state_file_path();
    if (!path) return 0;
    // The marker is a number of three digits at most: a larger file holds none. What the read refuses (too
    // large, no regular file) may be worth a look: it goes aside, never under a write.
    std::optional<std::string> text = kept().file.read(*path);
    return text ? parse_page_marker(*text) : 0;
}

void write_marker_file(uint8_t marker) {
    std::optional<fs::path> path = state_file_path();
    if (!path || !kept().file.writes()) return;
    std::error_code error;
    // The overload with an error code does not throw.
    fs::create_directories(path->parent_path(), error);
    (void)state_file::write_whole(*path, std::to_string(std::min<unsigned>(marker, max_marker)), "titlebar.tmp");
}

void set_layout_listener(std::function<void()> listener) {
    std::lock_guard lock(kept().mutex);
    kept().layout_listener = std::move(listener);
}

// Planning comes first, then the window is changed, and only then are the control frames read back
// for the room.
void sync_titlebar(shell::App& app) {
    if (!chrome::attached()) return;
    double zoom = lib::page_zoom();
    SyncPlan plan = plan_sync(zoom);
    bool overlay = plan.mode == TitlebarMode::Overlay;
    if (plan.mode_changed) {
        chrome::set_mode(chrome_mode(plan.mode));
        titlebar_band::set_active(overlay);
        lib::log_line(std::string("titlebar: ") + std::string(mode_name(plan.mode)));
    }
    // In Overlay the controls are placed on each sync, with size and spacing read afresh; in the
    // other modes the placement is dropped once, when the mode changes.
    if (overlay)
        chrome::place_controls(control_frames(plan.placement_row, chrome::control_size(), chrome::control_spacing()));
    else if (plan.mode_changed) chrome::place_controls(std::nullopt);
    titlebar_tint::apply_tint(app, overlay);

    if (plan.mode_changed || plan.placement_changed) {
        // The listener is copied and called with the lock released, because one that asks for
        // state() or lights_target() would otherwise deadlock.
        std::function<void()> listener;
        {
            std::lock_guard lock(kept().mutex);
            listener = kept().layout_listener;
        }
        if (listener) listener();
    }

    Room room;
    std::optional<Rect> close = chrome::close_frame(), zoom_control = chrome::zoom_frame();
    // Read after the listener ran, since it may have remade the button beside the controls. If
    // either control's frame is missing, the three numbers stay 0 and only the overlay flag is
    // told.
    if (overlay && close && zoom_control) room = room_of(*close, *zoom_control, chrome::band_extra_frame(), zoom);
    room.overlay = overlay;

    titlebar_band::set_zoom(zoom);
    chrome::set_band_height(titlebar_band::band_css * zoom);
    {
        // Stored before the script goes out, so titlebar_room answers with the same room the page
        // is being told.
        std::lock_guard lock(kept().mutex);
        kept().state.room = room;
    }
    if (shell::Window* main = app.window("main")) main->evaluate_script(room_script(room));
}

shell::Plugin plugin() {
    shell::Plugin plugin;
    plugin.name = "murmurly-titlebar";
    plugin.init_script = std::string(lib::page_script("titlebar"));
    plugin.setup = [](shell::App& app) { return setup_plugin(app); };
    return plugin;
}

std::expected<void, std::string> setup_plugin(shell::App&) {
    register_commands();
    return {};
}

// Each read step checks the arguments and returns the closure that does the work, so a bad
// argument is answered with an error before any state changes.
void register_commands() {
    lib::register_command(
        "titlebar_page",
        {.read = [](const shell::Invoke& invoke) -> lib::ArgumentsRead {
             auto marker = invoke.whole("marker");
             if (!marker) return std::unexpected(marker.error());
             // Above 255 is an error, while 10 to 255 is accepted and lowered to 9 by
             // clamp_marker.
             if (*marker > 255)
                 return std::unexpected(shell::argument_error(invoke.command, "marker", "a whole number 0 to 255"));
             auto row = invoke.number("row");
             if (!row) return std::unexpected(row.error());
             return [marker = *marker, row = *row](const lib::AppContext&, const shell::Invoke& call) {
                 page_reported(marker, row);
                 shell::App* app = main_app();
                 // Without an attached app or a main window the report only updates the state: no
                 // file is written and no sync runs.
                 if (app != nullptr && app->window("main") != nullptr) {
                     write_marker_file(clamp_marker(marker));
                     sync_titlebar(*app);
                 }
                 call.responder.resolve(nullptr);
             };
         },
         .guard = lib::Guard::own_page});
    lib::register_command("titlebar_room",
                          {.read = lib::no_arguments([](const lib::AppContext& context, const shell::Invoke& call) {
                               // This command has no guard; another page gets the empty room, [0,
                               // 0, 0, false], instead of a refusal.
                               if (!lib::is_own_page(context, call)) return call.responder.resolve(room_answer({}));
                               call.responder.resolve(room_answer(state().room));
                           })});
    lib::register_command(
        "titlebar_zones",
        {.read = [](const shell::Invoke& invoke) -> lib::ArgumentsRead {
             auto value = invoke.value("zones");
             if (!value) return std::unexpected(value.error());
             auto entries = titlebar_band::read_zones(**value);
             if (!entries)
                 return std::unexpected(
                     shell::argument_error(invoke.command, "zones", "an array of arrays of five numbers"));
             // Zones are filtered once, while reading; the closure carries the finished list.
             return [zones = titlebar_band::filter_zones(*entries)](const lib::AppContext&, const shell::Invoke& call) {
                 titlebar_band::set_drag_zones(zones);
                 call.responder.resolve(nullptr);
             };
         },
         .guard = lib::Guard::own_page});
}

// The kept marker is set before the first sync, so a marker other than 0 can start the window in
// Overlay, on the default row until the page reports its own. The hooks and the sync callback hold
// the app by reference, so it must outlive them.
void attach_main_window(shell::App& app, shell::Window& main, uint8_t kept_marker) {
    set_marker(kept_marker);
    main_app() = &app;
    chrome::Hooks hooks;
    hooks.drags_at = [](double x, double y) { return titlebar_band::catches(x, y); };
    hooks.double_click_at = [](double x, double y) -> std::optional<chrome::DoubleClick> {
        // An empty answer means the point lies outside the band's drag area; DoubleClick::none
        // means it was caught but the setting asks for no action.
        if (!titlebar_band::catches(x, y)) return std::nullopt;
        switch (titlebar_band::double_click_action(chrome::double_click_setting())) {
            case titlebar_band::DoubleClick::toggle_maximize: return chrome::DoubleClick::toggle_maximize;
            case titlebar_band::DoubleClick::minimize: return chrome::DoubleClick::minimize;
            case titlebar_band::DoubleClick::lower: return chrome::DoubleClick::lower;
            case titlebar_band::DoubleClick::none: return chrome::DoubleClick::none;
        }
        return chrome::DoubleClick::none;
    };
    hooks.url_changed = [&app](const std::string& url) { titlebar_watch::on_main_url_changed(app, url); };
    hooks.full_screen_changed = [&app](bool full) { titlebar_watch::on_full_screen_changed(app, full); };
    // Announced ahead, full screen counts at once; an entry that never comes is undone by the later check.
    hooks.full_screen_will_enter = [&app] { titlebar_watch::on_full_screen_changed(app, true); };
    hooks.layout_changed = [&app] { titlebar_watch::on_views_changed(app); };
    if (!chrome::attach(main, std::move(hooks))) return;
    chrome::set_sync([&app] { sync_titlebar(app); });
    sync_titlebar(app);
}

}  // namespace titlebar
