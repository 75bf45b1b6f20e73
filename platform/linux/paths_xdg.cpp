/*
 * Works out where the user's files belong on Linux, from the environment, the password database
 * and the XDG defaults. The home folder is found first and passed in by the caller; the root
 * functions then choose between an XDG variable and a default under that home, and the remaining
 * paths are built on those roots. Nothing here creates or checks a folder, and no result is
 * cached, so a changed variable shows at the next call.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace platform::paths {
namespace {

namespace fs = std::filesystem;

// Far beyond any real password entry; a lookup that keeps asking for more gives up here.
constexpr size_t user_entry_max_bytes = 1 << 20;

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so callers go on to their fallback.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The XDG rules: a relative value is invalid and must be ignored.
fs::path xdg_root(const char* variable, const fs::path& home, const char* fallback) {
    if (auto value = env_value(variable); value && fs::path(*value).is_absolute()) return fs::path(*value);
    return home / fallback;
}

}  // namespace

std::optional<UserEntry> user_entry() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size; 16384 bytes then double at most six times to
    // reach the limit of 1048576.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    // The suggested size is only a hint: an entry with long fields asks for more.
    while ((error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < user_entry_max_bytes)
        buffer.resize(buffer.size() * 2);
    // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null.
    if (error != 0 || found == nullptr) return std::nullopt;
    UserEntry user;
    // These strings lie in buffer, which ends with this function.
    if (found->pw_dir != nullptr) user.home = found->pw_dir;
    if (found->pw_shell != nullptr) user.shell = found->pw_shell;
    return user;
}

fs::path home_folder() {
    if (auto home = env_home()) return *home;
    if (auto user = user_entry(); user && !user->home.empty()) return fs::path(user->home);
    return fs::path("/");
}

std::optional<fs::path> env_home() {
    if (auto value = env_value("HOME")) return fs::path(*value);
    return std::nullopt;
}

fs::path data_root(const fs::path& home) { return xdg_root("XDG_DATA_HOME", home, ".local/share"); }
fs::path cache_root(const fs::path& home) { return xdg_root("XDG_CACHE_HOME", home, ".cache"); }
fs::path state_root(const fs::path& home) { return xdg_root("XDG_STATE_HOME", home, ".local/state"); }
fs::path config_root(const fs::path& home) { return xdg_root("XDG_CONFIG_HOME", home, ".config"); }

fs::path user_dirs_file(const fs::path& home) { return config_root(home) / "user-dirs.dirs"; }

fs::path recent_files_file(const fs::path& home) { return data_root(home) / "recently-used.xbel"; }

fs::path download_folder(const fs::path& home, std::string_view user_dirs) {
    while (!user_dirs.empty()) {
        size_t end = user_dirs.find('\n');
        std::string_view line = user_dirs.substr(0, end);
        // A last line without a newline must end the loop here: npos + 1 wraps to 0 and would give
        // the same text again.
        user_dirs = end == std::string_view::npos ? std::string_view() : user_dirs.substr(end + 1);
        // The file's own form, as xdg-user-dirs writes it: XDG_DOWNLOAD_DIR="$HOME/Downloads".
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        // The key ends with the opening quote, so the key alone passes the first two tests; the
        // length test demands a separate closing quote.
        if (!line.starts_with(key) || !line.ends_with('"') || line.size() < key.size() + 1) continue;
        std::string value(line.substr(key.size(), line.size() - key.size() - 1));
        // "$HOME/Downloads" loses six characters, slash included, since joining a path that starts
        // with a slash would discard home.
        if (value.starts_with("$HOME/")) return home / value.substr(6);
        // "$HOME" alone would make the home folder the download folder, which the file's rules refuse.
        if (value.starts_with('/')) return fs::path(value);
    }
    return home / "Downloads";
}

// An identifier must be relative, or the join would drop the root.
fs::path app_data_folder(const fs::path& home, const std::string& identifier) { return data_root(home) / identifier; }
fs::path app_cache_folder(const fs::path& home, const std::string& identifier) { return cache_root(home) / identifier; }
fs::path app_log_folder(const fs::path& home, const std::string& identifier) { return state_root(home) / identifier; }

fs::path web_data_folder(const fs::path& home, const std::string& identifier) {
    return data_root(home) / "WebKit" / identifier;
}
fs::path http_storage_folder(const fs::path& home, const std::string& identifier) {
    return data_root(home) / "HTTPStorages" / identifier;
}
fs::path cookie_file(const fs::path& home, const std::string& identifier) {
    return data_root(home) / "HTTPStorages" / (identifier + ".binarycookies");
}

// The lock stands beside the folder from web_data_folder, so removing that folder leaves it in
// place.
fs::path web_data_lock_file(const fs::path& home, const std::string& identifier) {
    return data_root(home) / "WebKit" / (identifier + ".lock");
}

fs::path claude_desktop_folder(const fs::path& home) { return config_root(home) / "Claude"; }

}  // namespace platform::paths
