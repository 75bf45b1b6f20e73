#pragma once
// Where this user's files live. Any thread; reads the environment on every call so tests can move HOME.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::paths {

// The password-file entry of the real user id, as the file has it (either text may be empty); none when
// the user has no entry.
struct UserEntry {
    std::string home;
    std::string shell;
};
std::optional<UserEntry> user_entry();

// HOME when it is set and not empty, else the home folder of the user's entry, else "/".
std::filesystem::path home_folder();

// HOME only when it is set and not empty; the data move refuses to guess a home.
std::optional<std::filesystem::path> env_home();

// The per-user roots (XDG base folders), each resolved against the given home:
// an XDG variable counts only when it holds an absolute path.
std::filesystem::path data_root(const std::filesystem::path& home);    // ~/.local/share
std::filesystem::path cache_root(const std::filesystem::path& home);   // ~/.cache
std::filesystem::path state_root(const std::filesystem::path& home);   // ~/.local/state
std::filesystem::path config_root(const std::filesystem::path& home);  // ~/.config

// The desktop's file of the person's folders: user-dirs.dirs in the config root.
std::filesystem::path user_dirs_file(const std::filesystem::path& home);

// The desktop's list of recently used files, which file managers and file choosers show:
// recently-used.xbel in the data root.
std::filesystem::path recent_files_file(const std::filesystem::path& home);

// The person's download folder: XDG_DOWNLOAD_DIR of `user_dirs`, the text of that file (an absolute path
// or one under "$HOME/"), else ~/Downloads.
std::filesystem::path download_folder(const std::filesystem::path& home, std::string_view user_dirs);

// The folders of an application identifier under those roots.
std::filesystem::path app_data_folder(const std::filesystem::path& home, const std::string& identifier);
std::filesystem::path app_cache_folder(const std::filesystem::path& home, const std::string& identifier);
std::filesystem::path app_log_folder(const std::filesystem::path& home, const std::string& identifier);

// The web view's own stores of an identifier: its website data folder, its HTTP storage folder and
// its cookie file. The folder names keep the names the stores have always had.
std::filesystem::path web_data_folder(const std::filesystem::path& home, const std::string& identifier);
std::filesystem::path http_storage_folder(const std::filesystem::path& home, const std::string& identifier);
std::filesystem::path cookie_file(const std::filesystem::path& home, const std::string& identifier);
// Locked by the program that uses those stores, for as long as it lives: beside the website data folder, so
// that the move of a previous identifier's folders finds them as it always did.
std::filesystem::path web_data_lock_file(const std::filesystem::path& home, const std::string& identifier);

// The vendor's desktop agent application keeps its data here ("Claude" under the config root).
std::filesystem::path claude_desktop_folder(const std::filesystem::path& home);

}  // namespace platform::paths
