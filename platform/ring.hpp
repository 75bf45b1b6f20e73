#pragma once
// A sound played in a loop (the incoming call's ring) on GStreamer's playbin. Main thread: the player
// loops and reports its errors through the default main context. The audio goes to the sink that the
// setting MURMURLY_AUDIO_SINK describes (a GStreamer launch line, e.g. "fakesink sync=true"), else to the
// desktop's own: its sound server, or the sound card GStreamer finds; with neither the sound fails with
// "no sound device".

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::ring {

class Player {
public:
    virtual ~Player() = default;
    // True while the sound plays (the pipeline is in its playing state, or on its way there).
    virtual bool playing() const = 0;
    virtual void stop() = 0;
};

// Why a sound that started did not play.
using Failed = std::function<void(const std::string& reason)>;

// Starts the sound of `file`, or the bytes of type `mime`, looping at `volume` (0 to 1). `failed` runs once, on the
// main thread, when the sound turns out not to play (it cannot be decoded, the sink refuses it, or a start that had
// to wait for GStreamer's first init fails); the player is stopped by then. The error: the pipeline would not start
// at all. The main thread never waits for GStreamer's init: until it is done, the player is on its way.
std::expected<std::unique_ptr<Player>, std::string> play_looped(const std::filesystem::path& file, double volume,
                                                                Failed failed);
std::expected<std::unique_ptr<Player>, std::string> play_looped_bytes(std::string_view bytes, std::string_view mime,
                                                                      double volume, Failed failed);

}  // namespace platform::ring
