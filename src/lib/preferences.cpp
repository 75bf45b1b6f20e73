#include "lib/preferences.hpp"

#include "base/files.hpp"
#include "base/state_file.hpp"

#include <system_error>

namespace lib {

namespace fs = std::filesystem;

std::optional<platform::defaults::Domain> read_preferences(const fs::path& home, const std::string& identifier) {
    auto text = files::read_regular(platform::defaults::domain_file(home, identifier), preferences_file_max_bytes);
    if (!text) return std::nullopt;
    return platform::defaults::decode(*text);
}

bool write_preferences(const fs::path& home, const std::string& identifier, const platform::defaults::Domain& domain) {
    fs::path path = platform::defaults::domain_file(home, identifier);
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    // Through "preferences.<random>.conf.tmp"; what earlier versions left at "preferences.conf.tmp" goes.
    return state_file::write_whole(path, platform::defaults::encode(domain), "conf.tmp").has_value();
}

}  // namespace lib
