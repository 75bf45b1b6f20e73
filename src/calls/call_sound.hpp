#pragma once
// The kept copy of the person's ringtone and the page command that keeps it. Any thread, except where
// said.

#include <cstddef>
#include <filesystem>
#include <optional>

namespace call_sound {

// The limit of a kept copy, in either body form.
inline constexpr size_t max_bytes = 4 * 1024 * 1024;

// The folder "call-sounds" in the application's cache folder; nullopt when that cannot be resolved.
std::optional<std::filesystem::path> sounds_dir();

// Puts call_sound_keep into the page-command table. Main thread.
void register_page_commands();

}  // namespace call_sound
