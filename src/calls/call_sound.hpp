#pragma once
// The kept copy of the person's ringtone. Any thread.

#include <filesystem>
#include <optional>

namespace call_sound {

// The folder "call-sounds" in the application's cache folder; nullopt when that cannot be resolved.
std::optional<std::filesystem::path> sounds_dir();

}  // namespace call_sound
