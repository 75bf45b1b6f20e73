#include "lib/moved.hpp"

#include "base/process.hpp"
#include "base/state_file.hpp"
#include "lib/config.hpp"
#include "lib/preferences.hpp"
#include "platform/paths.hpp"

#include <sys/wait.h>

#include <mutex>
#include <system_error>
#include <vector>

namespace lib {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view current_prefix = "app.murmurly.mac";
constexpr std::string_view previous_prefix = "app.murmurly.messenger";

std::once_flag g_log_text_once;
std::optional<std::string> g_log_text;

// Runs /bin/cp and waits; true when it started and exited with status 0.
bool copy_with(const std::vector<std::string>& flags, const fs::path& from, const fs::path& to) {
    process::Command copy;
    copy.program = "/bin/cp";
    copy.args = flags;
    copy.args.push_back(from.string());
    copy.args.push_back(to.string());
    copy.stdin_stream = copy.stdout_stream = copy.stderr_stream = process::Stream::Inherit;
    auto child = process::spawn(std::move(copy));
    if (!child) return false;
    int status = child->wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whatever a failed copy left behind: a folder with its contents, anything else as a file.
void remove_leftover(const fs::path& path) {
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(path, ignored))) fs::remove_all(path, ignored);
    else fs::remove(path, ignored);
}

bool path_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// The item's text for the log: relative to the home folder when it lies under it.
std::string item_text(const fs::path& home, const fs::path& previous) {
    auto [home_end, previous_at] = std::mismatch(home.begin(), home.end(), previous.begin(), previous.end());
    if (home_end != home.end()) return previous.string();
    return previous.lexically_relative(home).string();
}

std::string join(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) {
        if (!joined.empty()) joined += ", ";
        joined += text;
    }
    return joined;
}

}  // namespace

std::optional<std::string> previous_identifier(std::string_view current) {
    if (!current.starts_with(current_prefix)) return std::nullopt;
    std::string_view suffix = current.substr(current_prefix.size());
    if (!suffix.empty() && suffix.front() != '.') return std::nullopt;
    return std::string(previous_prefix) + std::string(suffix);
}

fs::path moved_marker_path(const fs::path& home, const std::string& identifier) {
    return platform::paths::app_data_folder(home, identifier) / ".moved-from";
}

std::pair<fs::path, fs::path> moved_item_paths(const fs::path& home, const std::string& previous,
                                               const std::string& current, MoveItem item) {
    namespace paths = platform::paths;
    switch (item) {
        case MoveItem::WebKit: return {paths::web_data_folder(home, previous), paths::web_data_folder(home, current)};
        case MoveItem::HttpStorage:
            return {paths::http_storage_folder(home, previous), paths::http_storage_folder(home, current)};
        case MoveItem::Cookies: return {paths::cookie_file(home, previous), paths::cookie_file(home, current)};
        case MoveItem::AppData: return {paths::app_data_folder(home, previous), paths::app_data_folder(home, current)};
        case MoveItem::Caches: break;
    }
    return {paths::app_cache_folder(home, previous), paths::app_cache_folder(home, current)};
}

std::optional<std::string> move_previous_data(std::string_view current_identifier,
                                              const std::optional<fs::path>& home) {
    std::optional<std::string> previous = previous_identifier(current_identifier);
    if (!previous || !home || home->empty()) return std::nullopt;
    const std::string current(current_identifier);
    const fs::path marker = moved_marker_path(*home, current);
    // Only a file of its own is the mark of a move done: anything else at its name (a pipe, a device, a
    // link) is none, and the move's end puts a file of its own there.
    std::error_code status_error;
    if (fs::symlink_status(marker, status_error).type() == fs::file_type::regular) return std::nullopt;

    std::vector<std::string> moved;
    for (MoveItem item : move_items) {
        auto [from, to] = moved_item_paths(*home, *previous, current, item);
        if (!path_exists(from) || path_exists(to)) continue;
        std::error_code ignored;
        fs::create_directories(to.parent_path(), ignored);
        // --reflink=auto clones where the file system can and copies otherwise.
        bool copied = copy_with({"-Rp", "--reflink=auto"}, from, to);
        if (!copied) {
            remove_leftover(to);
            copied = copy_with({"-Rp"}, from, to);
            if (!copied) remove_leftover(to);
        }
        if (copied) moved.push_back(item_text(*home, from));
    }

    std::error_code ignored;
    fs::create_directories(marker.parent_path(), ignored);
    (void)state_file::write_whole(marker, *previous, "tmp");

    auto current_preferences = read_preferences(*home, current);
    if (!current_preferences || current_preferences->empty()) {
        auto previous_preferences = read_preferences(*home, *previous);
        if (previous_preferences && !previous_preferences->empty() &&
            write_preferences(*home, current, *previous_preferences))
            moved.push_back("preferences");
    }

    return "moved from " + *previous + ": " + (moved.empty() ? std::string("nothing there") : join(moved));
}

void move_previous_data_once() {
    std::call_once(g_log_text_once,
                   [] { g_log_text = move_previous_data(bundle_identifier, platform::paths::env_home()); });
}

std::optional<std::string> moved_log_text() { return g_log_text; }

}  // namespace lib
