#include "lib/moved.hpp"

#include "base/files.hpp"
#include "base/state_file.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "lib/preferences.hpp"
#include "platform/paths.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

namespace lib {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view current_prefix = "app.murmurly.mac";
constexpr std::string_view previous_prefix = "app.murmurly.messenger";

std::once_flag g_move_once;

// The copy of one item: regular files and folders only, each opened from the folder above it and never
// through a symbolic link. A link (or a pipe, a device) inside is left out, so that the new folders hold
// nothing that leads outside them. Modes and times are kept, owners where the user may set them, as
// `cp -p` kept them; file contents are cloned where the file system can and copied otherwise.
class TreeCopy {
public:
    // Copies the entry `name` of `from_dir` to the new entry `to_name` of `to_dir`; false on any failure.
    bool entry(int from_dir, const std::string& name, int to_dir, const std::string& to_name) {
        struct stat status {};
        if (::fstatat(from_dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISDIR(status.st_mode)) return folder(from_dir, name, status, to_dir, to_name);
        if (S_ISREG(status.st_mode)) return file(from_dir, name, status, to_dir, to_name);
        return true;
    }

private:
    bool folder(int from_dir, const std::string& name, const struct stat& status, int to_dir,
                const std::string& to_name) {
        files::Fd from(::openat(from_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!from) return false;
        // Made private while it fills, given the source's mode at the end.
        if (::mkdirat(to_dir, to_name.c_str(), 0700) != 0) return false;
        files::Fd to(::openat(to_dir, to_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!to) return false;
        auto names = files::names_in(from.get());
        if (!names) return false;
        for (const std::string& child : *names)
            if (!entry(from.get(), child, to.get(), child)) return false;
        return keep_attributes(to.get(), status);
    }

    bool file(int from_dir, const std::string& name, const struct stat& status, int to_dir,
              const std::string& to_name) {
        files::Fd from(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!from || ::fstat(from.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
        files::Fd to(::openat(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!to) return false;
        if (!m_no_clone && ::ioctl(to.get(), FICLONE, from.get()) == 0) return keep_attributes(to.get(), status);
        if (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY) m_no_clone = true;
        std::array<char, 65536> buffer{};
        for (;;) {
            ssize_t got = ::read(from.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) break;
            for (ssize_t put = 0; put < got;) {
                ssize_t n = ::write(to.get(), buffer.data() + put, static_cast<size_t>(got - put));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                put += n;
            }
        }
        return keep_attributes(to.get(), status);
    }

    static bool keep_attributes(int fd, const struct stat& status) {
        // The owner first: changing it clears the set-user-id and set-group-id bits that the mode then sets.
        (void)::fchown(fd, status.st_uid, status.st_gid);
        const timespec times[2] = {status.st_atim, status.st_mtim};
        return ::fchmod(fd, status.st_mode & 07777) == 0 && ::futimens(fd, times) == 0;
    }

    bool m_no_clone = false;  // the file system clones no file: each is copied
};

// Copies the item at `from` to the new `to`; false when it failed (what it made is then removed).
bool copy_item(const fs::path& from, const fs::path& to) {
    files::Fd from_dir(::open(from.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    files::Fd to_dir(::open(to.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!from_dir || !to_dir) return false;
    TreeCopy copy;
    if (copy.entry(from_dir.get(), from.filename().string(), to_dir.get(), to.filename().string())) return true;
    (void)files::remove_tree_at(to_dir.get(), to.filename().string());
    return false;
}

// Whether anything stands at the path's own name, a link (even a dangling one) included.
bool path_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// What the previous identifier kept at the item's name: its cookies in a file, everything else in a folder.
fs::file_type item_kind(MoveItem item) {
    return item == MoveItem::Cookies ? fs::file_type::regular : fs::file_type::directory;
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
    std::vector<std::string> links;
    for (MoveItem item : move_items) {
        auto [from, to] = moved_item_paths(*home, *previous, current, item);
        if (!path_exists(from) || path_exists(to)) continue;
        // Only the previous folders and files themselves move: a link at an item's name leads elsewhere
        // (outside HOME, perhaps), and copied as a link it would make the program write there.
        std::error_code kind_error;
        fs::file_type kind = fs::symlink_status(from, kind_error).type();
        if (kind == fs::file_type::symlink) {
            links.push_back(item_text(*home, from));
            continue;
        }
        // Anything but what the item was (a pipe, a device, a file where a folder was) stays: a plain file moved
        // as the new data folder would leave nowhere to keep anything, the move's mark included.
        if (kind_error || kind != item_kind(item)) continue;
        std::error_code ignored;
        fs::create_directories(to.parent_path(), ignored);
        if (copy_item(from, to)) moved.push_back(item_text(*home, from));
    }

    std::error_code ignored;
    fs::create_directories(marker.parent_path(), ignored);
    (void)state_file::write_whole(marker, *previous, "tmp");

    // What became of a refused preferences file goes into the move's line.
    std::optional<std::string> told;
    Standing current_preferences = load_preferences(*home, current);
    if (!current_preferences || !*current_preferences || (*current_preferences)->empty()) {
        auto previous_preferences = read_preferences(*home, *previous);
        if (previous_preferences && !previous_preferences->empty()) {
            auto written = write_preferences(*home, current, *previous_preferences, current_preferences);
            if (written) moved.push_back("preferences");
            told = written ? *written : std::optional<std::string>(written.error());
        }
    }

    std::string text = "moved from " + *previous + ": " + (moved.empty() ? std::string("nothing there") : join(moved));
    if (!links.empty()) text += "; not moved, a link: " + join(links);
    if (told) text += "; " + *told;
    return text;
}

void move_previous_data_once() {
    std::call_once(g_move_once, [] {
        if (std::optional<std::string> text = move_previous_data(bundle_identifier, platform::paths::env_home()))
            log_line(*text);
    });
}

}  // namespace lib
