/*
 * Turns the window's placement into one line of text and back. At the start the kept line is read,
 * parsed, fitted to the present work areas and handed to the window; from then on the watch
 * reports changes to save, which queues a write when the text differs from the last one handed
 * over. The end of the run goes through the same save, but writes on the calling thread.
 */
#include "lib/frame_autosave.hpp"

#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace lib {
namespace {

namespace fs = std::filesystem;
using platform::page_view::Frame;
using platform::window_frame::Placement;

// No screen is this large; a number beyond it is not a frame of this machine.
constexpr int largest_coordinate = 1 << 20;

// The text last handed to the writer, so that an unchanged frame is not written again. Main loop.
std::string& last_written() {
    static std::string text;
    return text;
}

// Edges count as inside: in an area of 1920 by 1080 at 0,0, a frame at 100,100 of 1820 by 980 ends
// exactly at 1920 and 1080 and is held, while one pixel more is not.
bool holds(const Frame& area, const Frame& frame) {
    return frame.x >= area.x && frame.y >= area.y && frame.x + frame.width <= area.x + area.width &&
           frame.y + frame.height <= area.y + area.height;
}

// Reading and saving must share this one object: save asks it whether the file may still be
// written, which can depend on how the reading went.
state_file::KeptFile& kept_file() {
    static auto* instance = new state_file::KeptFile(frame_file_max_bytes, log_line);  // saved to at the end
    return *instance;
}

// The file's writes: on the blocking pool while the run goes on, here and now at its end.
state_file::Writer& writer() {
    static auto* instance = new state_file::Writer(  // the pool's jobs may outlive the main loop's statics
        "tmp", [](const std::string& error) { log_line(fmt::format("window frame not kept: {}", error)); });
    return *instance;
}

void save(shell::Window& window, bool now) {
    std::optional<Placement> placement = platform::window_frame::placement(window);
    std::optional<fs::path> path = frame_file_path();
    // Leaving before last_written changes means that a frame not saved here is still seen as new
    // by the next call.
    if (!placement || !path || !kept_file().writes()) return;
    std::string text = frame_text(*placement);
    // At the end of the run a queued write may never run: only what is in the file counts then.
    if (text == last_written() && (!now || writer().settled())) return;
    // Set when the text is handed over, not when it is on the disk, so the final save also asks
    // settled() before it skips an equal text.
    last_written() = text;
    if (now) writer().write_now(*path, std::move(text));
    else writer().write_later(*path, std::move(text));
}

}  // namespace

std::optional<fs::path> frame_file_path() {
    fs::path home = platform::paths::home_folder();
    if (home.empty()) return std::nullopt;
    return platform::paths::app_data_folder(home, std::string(bundle_identifier)) / "window-frame";
}

std::optional<Placement> read_frame_file(const fs::path& path) {
    std::optional<std::string> text = kept_file().read(path);
    std::optional<Placement> placement = text ? parse_frame(*text) : std::nullopt;
    // Only a text that was read and does not parse is refused here; without a text there is
    // nothing more to do.
    if (text && !placement) kept_file().refuse(path, "no frame");
    return placement;
}

std::expected<void, std::string> write_frame_file(const fs::path& path, std::string_view text) {
    std::error_code error;
    // The error is not looked at, since the write that follows has its own result to return.
    fs::create_directories(path.parent_path(), error);
    return state_file::write_whole(path, text, "tmp");
}

std::string frame_text(const Placement& placement) {
    const Frame& f = placement.frame;
    // A maximized 1280 by 800 frame at 40,30 gives "40 30 1280 800 1".
    return fmt::format("{} {} {} {} {}\n", f.x, f.y, f.width, f.height, placement.maximized ? 1 : 0);
}

std::optional<Placement> parse_frame(std::string_view text) {
    std::string_view rest = utf8::trim(text);
    int numbers[5] = {};
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            // Exactly one space parts two numbers: from_chars skips no blanks, so in "40  30" the
            // second space fails as a number. One too large for an int fails there too.
            if (rest.empty() || rest.front() != ' ') return std::nullopt;
            rest.remove_prefix(1);
        }
        auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), numbers[i]);
        if (error != std::errc() || end == rest.data()) return std::nullopt;
        rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    }
    // A sixth number or any other tail makes the whole text no frame.
    if (!rest.empty()) return std::nullopt;
    const auto [x, y, width, height, maximized] = numbers;
    // A position may be negative, as on a display left of the first one, but a size may not. The
    // bounds also keep the sums in holds within an int.
    for (int coordinate : {x, y})
        if (coordinate <= -largest_coordinate || coordinate >= largest_coordinate) return std::nullopt;
    if (width <= 0 || height <= 0 || width >= largest_coordinate || height >= largest_coordinate) return std::nullopt;
    if (maximized != 0 && maximized != 1) return std::nullopt;
    return Placement{{x, y, width, height}, maximized == 1};
}

FrameRestore plan_frame_restore(const Placement& kept, const std::vector<Frame>& work_areas, int min_width,
                                int min_height) {
    FrameRestore plan{kept, false};
    Frame& frame = plan.placement.frame;
    int widest = 0, tallest = 0;
    for (const Frame& area : work_areas) widest = std::max(widest, area.width), tallest = std::max(tallest, area.height);
    // Without work areas both maxima stay 0 and the kept size is left uncapped. The maxima may
    // come from different areas: with 1920 by 1080 and 1080 by 1920, a frame of 1900 by 1900 keeps
    // its size but fits in neither, so its position is dropped.
    if (widest > 0) frame.width = std::min(frame.width, widest);
    if (tallest > 0) frame.height = std::min(frame.height, tallest);
    // The minimum comes after the cap and so wins over a smaller work area.
    frame.width = std::max(frame.width, min_width);
    frame.height = std::max(frame.height, min_height);
    plan.with_position =
        std::any_of(work_areas.begin(), work_areas.end(), [&frame](const Frame& area) { return holds(area, frame); });
    return plan;
}

void keep_main_window_frame(shell::Window& window, int min_width, int min_height) {
    std::optional<fs::path> path = frame_file_path();
    if (std::optional<Placement> kept = path ? read_frame_file(*path) : std::nullopt) {
        FrameRestore plan =
            plan_frame_restore(*kept, platform::window_frame::work_areas(window), min_width, min_height);
        platform::window_frame::restore(window, plan.placement, plan.with_position);
        // The kept text, not the fitted plan, is what the file holds, so a frame that was shrunk
        // to fit differs from it and is written at the next reported change.
        last_written() = frame_text(*kept);
    }
    // The watch ends with the window, before the window's object goes.
    platform::window_frame::watch(window, frame_save_delay_ms, [&window] { save(window, false); });
}

void save_main_window_frame(shell::App& app) {
    if (shell::Window* main = app.window("main")) save(*main, true);
}

}  // namespace lib
