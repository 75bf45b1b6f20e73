#pragma once
// The main window's title bar: its mode (the ordinary title bar, the page drawn under it, or full screen),
// the page's marker and row, where the window's controls stand on that row, and the room they take, which
// the page is told so that it lays itself out around them. The state is kept behind a lock of its own,
// held only to read or write it; the sync and the commands run on the main loop.

#include "platform/shell_fwd.hpp"
#include "platform/window_chrome.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace titlebar {

enum class TitlebarMode { Overlay, Plain, Full };
// "Overlay", "Plain", "Full": the names the log uses.
std::string_view mode_name(TitlebarMode mode);

// Full screen whatever else; the page drawn under the title bar when the main view shows the own page
// and that page asked for it (a marker that is not 0); else the ordinary title bar.
TitlebarMode decide_mode(bool own_page, uint8_t marker, bool full_screen);

inline constexpr double default_row = 30;
inline constexpr double min_row = 14;
inline constexpr double max_row = 60;
inline constexpr uint8_t max_marker = 9;
// The first control's left edge, from the band's left edge.
inline constexpr double controls_left = 16;

// The page's row clamped to 14..60 CSS px; not finite gives 30.
double clamp_row(double row);
uint8_t clamp_marker(uint64_t marker);

// Half away from zero at the second decimal.
double round2(double value);

using platform::window_chrome::Rect;

// The controls' frames for a row (window points from the band's top): the i-th at x = 16 + i x spacing,
// each centred on the row.
std::array<Rect, 3> control_frames(double row, Rect size, double spacing);

// What the page is told of the controls' room, in CSS px.
struct Room {
    double w = 0;
    double h = 0;
    double cy = 0;
    bool overlay = false;
    bool operator==(const Room&) const = default;
};

// The room of placed controls: right of the maximize control (or of a button of the band right of them)
// plus 10, down to 8 under the close control, and the close control's centre; divided by the zoom (1 when
// it is not above 0) and rounded to two decimals.
Room room_of(Rect close, Rect zoom_control, std::optional<Rect> extra, double zoom);

// The page's call: "window.__murmurlyTitlebar && window.__murmurlyTitlebar.room(78.5, 28, 0, false)".
std::string room_script(const Room& room);
// [w, h, cy, overlay]; a number that is not finite is null.
nlohmann::json room_answer(const Room& room);

// ---- the state ----

struct State {
    bool own_page = true;
    bool full_screen = false;
    uint8_t marker = 0;
    double row = default_row;
    std::optional<TitlebarMode> mode;
    bool placed = false;
    double placed_row = 0;
    Room room;
};
State state();
void set_marker(uint8_t marker);
void set_own_page(bool own_page);
void set_full_screen(bool full_screen);
// What the page reported with `titlebar_page`: the marker up to 9, the row clamped; the page is the own one.
void page_reported(uint64_t marker, double row);
// Back to the start (for tests).
void reset();

// The locked part of a sync: the new mode swapped in, and the placement row swapped in.
struct SyncPlan {
    TitlebarMode mode = TitlebarMode::Plain;
    bool mode_changed = false;
    double placement_row = 0;  // row x zoom, in Overlay
    bool placement_changed = false;
};
SyncPlan plan_sync(double zoom);

// Where the controls must stay while the mode is Overlay (row x zoom), or nothing.
std::optional<double> lights_target();

// ---- files ----

// The file "titlebar" in the app data folder: the marker's digit. Its reader takes a regular file of at most
// `marker_file_max_bytes`.
inline constexpr uint64_t marker_file_max_bytes = 64;
std::optional<std::filesystem::path> state_file_path();

// The page marker kept in the file: its text trimmed of white space and read as a decimal number 0 to 255
// with an optional leading "+"; anything else gives 0.
uint8_t parse_page_marker(std::string_view text);

// The file's marker, read once as the start sets up the main window; 0 when there is none. What the reader
// refuses is set aside then and logged; when it cannot be moved, no write goes over it in this run.
uint8_t read_marker_file();

// Writes the marker's digit (at most 9), making the folder; failures are ignored.
void write_marker_file(uint8_t marker);

// ---- the main window ----

// Recomputes and applies the mode, the controls, the band and the room, and tells the page its room.
void sync_titlebar(shell::App& app);

// Called when the mode or the controls' placement changed (a button standing beside them is made again).
void set_layout_listener(std::function<void()> listener);

// The plugin's setup: the page commands titlebar_page, titlebar_room and titlebar_zones.
std::expected<void, std::string> setup_plugin(shell::App& app);
// The plugin "murmurly-titlebar": that setup, and the page script that sends the band's drag and click zones.
shell::Plugin plugin();
void register_commands();

// The setup hook's part, before the main window is first shown: the kept marker, the chrome on the window,
// the watches of its address, its full screen and its layout, then the first sync.
void attach_main_window(shell::App& app, shell::Window& main, uint8_t kept_marker);

}  // namespace titlebar
