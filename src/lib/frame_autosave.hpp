#pragma once
// The main window's frame kept across runs, as a frame autosave keeps it: where the window stood, its size
// and whether it was maximized, in the file "window-frame" of the app data folder. The next run puts the
// window back at that size, at that place when the display still shows it whole there, and maximized again.
// Main loop, except the pure functions.

#include "platform/page_view.hpp"
#include "platform/shell_fwd.hpp"
#include "platform/window_frame.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// A changed frame is written this long after the change; the changes of a drag in between are one write.
inline constexpr int frame_save_delay_ms = 400;

// The file "window-frame" in the app data folder of the person's home; none when that does not resolve.
std::optional<std::filesystem::path> frame_file_path();

// A kept frame is one short line; a larger file is not one.
inline constexpr uint64_t frame_file_max_bytes = 256;

// The frame kept in the file at `path`, read as the program's other files are: a regular file no larger
// than the cap, opened without waiting on a pipe or a device. Anything else, or a text that is no frame,
// is no frame kept: it is moved aside and logged, and when it cannot be, no frame is saved over it this run.
std::optional<platform::window_frame::Placement> read_frame_file(const std::filesystem::path& path);

// Writes the text whole to `path` through a temporary file created afresh beside it (what stands at that
// name is replaced, never opened), making the folder when needed. May wait on the disk: not on the main loop
// while the run goes on.
std::expected<void, std::string> write_frame_file(const std::filesystem::path& path, std::string_view text);

// "x y width height maximized", one line of whole numbers (maximized 0 or 1), and back. Anything else, a
// size that is not positive or numbers beyond a screen's, reads as no frame.
std::string frame_text(const platform::window_frame::Placement& placement);
std::optional<platform::window_frame::Placement> parse_frame(std::string_view text);

// How a kept frame comes back on the display of now: the size no smaller than the window's minimum and no
// larger than the largest work area; the position kept only when the frame lies whole in one work area.
struct FrameRestore {
    platform::window_frame::Placement placement;
    bool with_position = false;
    bool operator==(const FrameRestore&) const = default;
};
FrameRestore plan_frame_restore(const platform::window_frame::Placement& kept,
                                const std::vector<platform::page_view::Frame>& work_areas, int min_width,
                                int min_height);

// Before the main window is first shown: puts back the kept frame, if any, and from then on keeps every
// change of it in the file (written on the blocking pool, a change at a time, the latest last).
void keep_main_window_frame(shell::Window& window, int min_width, int min_height);

// Writes the main window's frame now, on this thread, when it changed since the last write (the run ends;
// an earlier write still on its way never lands after it).
void save_main_window_frame(shell::App& app);

}  // namespace lib
