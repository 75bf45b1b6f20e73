/*
 * Clears old ".tmp" entries directly inside the program's data and preferences folders, judging
 * each by type and then by age, so a folder that can't be opened merely ends its own sweep.
 */
#include "lib/leftovers.hpp"

#include "lib/config.hpp"
#include "platform/paths.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

namespace lib {

namespace fs = std::filesystem;

void sweep_stale_temporaries(const fs::path& folder, std::chrono::system_clock::time_point now) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return;
        const fs::path& entry = it->path();
        if (entry.extension() != ".tmp") continue;
        // Kept apart from `error`, which ends the whole loop: an entry that vanishes meanwhile is
        // only skipped.
        std::error_code kind_error;
        fs::file_status kind = fs::symlink_status(entry, kind_error);
        if (kind_error || !(fs::is_regular_file(kind) || fs::is_symlink(kind))) continue;
        // A link's own time, never its target's.
        struct stat info {};
        if (::lstat(entry.c_str(), &info) != 0) continue;
        auto changed = std::chrono::system_clock::from_time_t(info.st_mtime);
        // At 59 seconds an entry stays, at 60 it goes; a change time ahead of `now` gives a
        // negative age, so it stays too.
        if (now - changed < stale_temporary_age) continue;
        std::error_code ignored;
        fs::remove(entry, ignored);
    }
}

void sweep_stale_temporaries_at_start() {
    fs::path home = platform::paths::home_folder();
    const std::string identifier(bundle_identifier);
    auto now = std::chrono::system_clock::now();
    sweep_stale_temporaries(platform::paths::app_data_folder(home, identifier), now);
    sweep_stale_temporaries(platform::paths::config_root(home) / identifier, now);
}

}  // namespace lib
