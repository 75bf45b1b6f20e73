#include "calls/call_sound.hpp"

#include "lib/config.hpp"
#include "platform/paths.hpp"

namespace call_sound {

std::optional<std::filesystem::path> sounds_dir() {
    std::filesystem::path home = platform::paths::home_folder();
    if (home.empty()) return std::nullopt;
    return platform::paths::app_cache_folder(home, std::string(lib::bundle_identifier)) / "call-sounds";
}

}  // namespace call_sound
