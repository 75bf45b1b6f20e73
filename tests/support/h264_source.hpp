#pragma once
// A live H.264 test source for the media room tests: a GStreamer test pattern at a given size and rate,
// encoded with openh264 and packetized as RTP; each packet is handed to the caller on GStreamer's
// streaming thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace test_support {

class H264Source {
public:
    // `packet` gets each RTP packet; `marker` is true on the last packet of a frame.
    using OnPacket = std::function<void(std::span<const uint8_t> packet, bool marker)>;

    // `pattern` is a videotestsrc pattern with its options, e.g. "ball" or "smpte horizontal-speed=8".
    H264Source(int width, int height, int fps, OnPacket packet, const std::string& pattern = "ball");
    ~H264Source();
    H264Source(const H264Source&) = delete;
    H264Source& operator=(const H264Source&) = delete;

    void start();
    void stop();
    // The next frame is a key frame.
    void force_key_frame();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace test_support
