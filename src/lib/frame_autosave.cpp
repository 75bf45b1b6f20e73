#include "lib/frame_autosave.hpp"

#include "base/files.hpp"
#include "base/runtime.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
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

bool holds(const Frame& area, const Frame& frame) {
    return frame.x >= area.x && frame.y >= area.y && frame.x + frame.width <= area.x + area.width &&
           frame.y + frame.height <= area.y + area.height;
}

// The writes of the file, in the order the main loop asked for them: a write may wait on the disk, so it
// runs on the blocking pool, and a later text is never overwritten by an earlier one that came late.
struct Writer {
    std::mutex mutex;            // the fields below
    std::mutex file;             // held while the file is written
    uint64_t asked = 0;          // the number of the latest text asked for
    uint64_t written = 0;        // the number of the latest text in the file (or given up on)
    std::optional<std::string> pending;
    std::optional<fs::path> path;
    bool running = false;  // a pool job takes the pending text
};

Writer& writer() {
    static auto* instance = new Writer;  // the pool's jobs may outlive the main loop's statics
    return *instance;
}

// Writes the text numbered `number` unless a later one is in the file already.
void write_numbered(Writer& w, const fs::path& path, const std::string& text, uint64_t number) {
    std::lock_guard file(w.file);
    {
        std::lock_guard lock(w.mutex);
        if (number <= w.written) return;
        w.written = number;
    }
    if (auto written = write_frame_file(path, text); !written)
        log_line(fmt::format("window frame not kept: {}", written.error()));
}

void drain(Writer& w) {
    while (true) {
        std::string text;
        uint64_t number = 0;
        fs::path path;
        {
            std::lock_guard lock(w.mutex);
            if (!w.pending || !w.path) {
                w.running = false;
                return;
            }
            text = std::move(*w.pending);
            w.pending.reset();
            number = w.asked;
            path = *w.path;
        }
        write_numbered(w, path, text, number);
    }
}

// Hands the text to the writer: on the blocking pool, or here and now when the run is ending (the pool
// runs nothing that is still queued then).
void hand_over(const fs::path& path, std::string text, bool now) {
    Writer& w = writer();
    uint64_t number = 0;
    bool start = false;
    {
        std::lock_guard lock(w.mutex);
        number = ++w.asked;
        w.path = path;
        if (now) {
            w.pending.reset();
        } else {
            w.pending = text;
            start = !w.running;
            w.running = true;
        }
    }
    if (now) return write_numbered(w, path, text, number);
    if (start) runtime::post_blocking([&w] { drain(w); });
}

// Whether the file holds the latest text asked for (or a job is on its way with it and may still run).
bool settled(bool now) {
    Writer& w = writer();
    std::lock_guard lock(w.mutex);
    // At the end of the run a queued job may never run: only what is in the file counts.
    return now ? w.written == w.asked : true;
}

void save(shell::Window& window, bool now) {
    std::optional<Placement> placement = platform::window_frame::placement(window);
    std::optional<fs::path> path = frame_file_path();
    if (!placement || !path) return;
    std::string text = frame_text(*placement);
    if (text == last_written() && settled(now)) return;
    last_written() = text;
    hand_over(*path, std::move(text), now);
}

}  // namespace

std::optional<fs::path> frame_file_path() {
    fs::path home = platform::paths::home_folder();
    if (home.empty()) return std::nullopt;
    return platform::paths::app_data_folder(home, std::string(bundle_identifier)) / "window-frame";
}

std::optional<Placement> read_frame_file(const fs::path& path) {
    std::error_code error;
    if (fs::symlink_status(path, error).type() == fs::file_type::not_found) return std::nullopt;
    auto text = files::read_regular(path, frame_file_max_bytes);
    if (!text) {
        log_line(fmt::format("window frame not read: {}", text.error()));
        return std::nullopt;
    }
    return parse_frame(*text);
}

std::expected<void, std::string> write_frame_file(const fs::path& path, std::string_view text) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    return state_file::write_whole(path, text, "tmp");
}

std::string frame_text(const Placement& placement) {
    const Frame& f = placement.frame;
    return fmt::format("{} {} {} {} {}\n", f.x, f.y, f.width, f.height, placement.maximized ? 1 : 0);
}

std::optional<Placement> parse_frame(std::string_view text) {
    std::string_view rest = utf8::trim(text);
    int numbers[5] = {};
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            if (rest.empty() || rest.front() != ' ') return std::nullopt;
            rest.remove_prefix(1);
        }
        auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), numbers[i]);
        if (error != std::errc() || end == rest.data()) return std::nullopt;
        rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    }
    if (!rest.empty()) return std::nullopt;
    const auto [x, y, width, height, maximized] = numbers;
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
    if (widest > 0) frame.width = std::min(frame.width, widest);
    if (tallest > 0) frame.height = std::min(frame.height, tallest);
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
        last_written() = frame_text(*kept);
    }
    // The watch ends with the window, before the window's object goes.
    platform::window_frame::watch(window, frame_save_delay_ms, [&window] { save(window, false); });
}

void save_main_window_frame(shell::App& app) {
    if (shell::Window* main = app.window("main")) save(*main, true);
}

}  // namespace lib
