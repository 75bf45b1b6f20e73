#pragma once
// The kept copy of the person's ringtone and the page command that keeps it. Any thread, except where
// said.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace call_sound {

// The limit of a kept copy, in either body form.
inline constexpr size_t max_bytes = 4 * 1024 * 1024;

// The folder "call-sounds" in the application's cache folder; nullopt when that cannot be resolved.
std::optional<std::filesystem::path> sounds_dir();

// The kept ringtone of the id `sound` (1 to 20 ASCII digits) when its file is there; nullopt otherwise.
std::optional<std::filesystem::path> kept_sound(std::string_view sound);

// Puts call_sound_keep into the page-command table. Main thread.
void register_page_commands();

// The built-in ring, shipped in the program: a WAV of two tones, 1.2 s of ring and 2 s of quiet, 3.2 s
// a loop.
const std::string& built_in_tone();

// The ring's volume.
inline constexpr double ring_volume = 0.6;

// Starts the ring of the notice `serial` (main thread): the kept ringtone when there is one and it plays,
// else the built-in one; whatever rang before stops. When even the built-in one does not play, the notice
// goes on silently.
void play(const std::optional<std::filesystem::path>& kept, uint64_t serial);
// Stops the ring when it is the one of `serial`: an old notice never silences a newer ring. Main thread.
void stop(uint64_t serial);
// The serial whose ring plays now (tests). Main thread.
std::optional<uint64_t> ringing();
// Whether the ring plays the built-in tone (tests). Main thread.
bool ringing_built_in();

}  // namespace call_sound
