#include "lib/page_zoom.hpp"

#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "platform/paths.hpp"

#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

namespace lib {
namespace {

namespace fs = std::filesystem;

struct KeptZoom {
    std::mutex mutex;
    std::optional<double> level;
    bool file_read = false;
    state_file::KeptFile file{zoom_file_max_bytes, log_line};
};

KeptZoom& kept_zoom() {
    static KeptZoom instance;
    return instance;
}

// The steps' writes: each step is asked for on the main loop, and a write may wait on the disk.
state_file::Writer& writer() {
    static auto* instance = new state_file::Writer(  // the pool's jobs may outlive the main loop's statics
        "json.tmp", [](const std::string& error) { log_line(fmt::format("zoom not kept: {}", error)); });
    return *instance;
}

// The file's level. A file the reader refuses goes aside, so that the next step's save never takes its place.
double read_zoom_file(KeptZoom& kept) {
    kept.file_read = true;
    std::optional<fs::path> path = zoom_file_path();
    if (!path) return zoom_reset_level;
    std::optional<std::string> text = kept.file.read(*path);
    std::optional<double> level = text ? parse_zoom(*text) : std::nullopt;
    if (text && !level) kept.file.refuse(*path, "no zoom level");
    return level.value_or(zoom_reset_level);
}

}  // namespace

double next_zoom(double current, ZoomStep step) {
    switch (step) {
        case ZoomStep::reset: return zoom_reset_level;
        case ZoomStep::in:
            for (double level : zoom_levels)
                if (level > current + zoom_tolerance) return level;
            return current;
        case ZoomStep::out:
            for (auto level = zoom_levels.rbegin(); level != zoom_levels.rend(); ++level)
                if (*level < current - zoom_tolerance) return *level;
            return current;
    }
    return current;
}

std::optional<double> parse_zoom(std::string_view text) {
    std::string_view number = utf8::trim(text);
    if (number.empty()) return std::nullopt;
    double level = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), level, std::chars_format::fixed);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    if (!std::isfinite(level) || level < zoom_min || level > zoom_max) return std::nullopt;
    return level;
}

std::string zoom_text(double level) {
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, level);
    if (error != std::errc()) return "1";
    return std::string(buffer, end);
}

std::optional<fs::path> zoom_file_path() {
    fs::path home = platform::paths::home_folder();
    if (home.empty()) return std::nullopt;
    return platform::paths::app_data_folder(home, std::string(bundle_identifier)) / "zoom";
}

double page_zoom() {
    KeptZoom& kept = kept_zoom();
    std::lock_guard lock(kept.mutex);
    if (!kept.level) kept.level = read_zoom_file(kept);
    return *kept.level;
}

void set_page_zoom(double level) {
    KeptZoom& kept = kept_zoom();
    std::lock_guard lock(kept.mutex);
    kept.level = level;
}

void forget_page_zoom() {
    KeptZoom& kept = kept_zoom();
    std::lock_guard lock(kept.mutex);
    kept.level.reset();
    kept.file_read = false;
    kept.file.forget();
}

void save_page_zoom(double level) {
    std::optional<fs::path> path = zoom_file_path();
    if (!path) return;
    {
        KeptZoom& kept = kept_zoom();
        std::lock_guard lock(kept.mutex);
        // A level set before the file was read: what stands there is looked at before a save takes its place.
        if (!kept.file_read) (void)read_zoom_file(kept);
        if (!kept.file.writes()) return;
    }
    writer().write_later(*path, zoom_text(level));
}


}  // namespace lib
