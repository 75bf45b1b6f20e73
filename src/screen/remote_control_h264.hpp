#pragma once
// H.264 for the shared screen: Constrained Baseline, real time, one slice thread, the bit rate tied to
// the frame size, a key frame at least every 3 s and whenever one is asked for; each access unit in
// Annex B form, the key frames led by their SPS and PPS. An encoder belongs to one thread at a time.

#include "screen/remote_control_convert.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace remote_control_h264 {

// Bits per second for frames of w x h: w * h * 1.6, raised to 1,500,000 and lowered to 6,000,000.
uint32_t bit_rate(uint32_t width, uint32_t height);
// Bytes the encoder may spend in any one second: about one and a half times the average.
uint32_t data_rate_limit(uint32_t bit_rate);

// The longest run without a key frame.
inline constexpr std::chrono::seconds max_key_frame_interval{3};

struct AccessUnit {
    std::vector<uint8_t> annex_b;  // every NAL unit after 00 00 00 01; empty when the encoder skipped it
    bool key_frame = false;
};

class H264Encoder {
public:
    virtual ~H264Encoder() = default;
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    // Encodes one picture of the encoder's size; `key_frame` forces an IDR. `at` is the capture time, which
    // also brings the next key frame when the last is 3 s old.
    virtual std::expected<AccessUnit, std::string> encode(const remote_control_convert::I420& picture, bool key_frame,
                                                          std::chrono::steady_clock::time_point at) = 0;
};

using EncoderFactory =
    std::function<std::expected<std::unique_ptr<H264Encoder>, std::string>(uint32_t width, uint32_t height)>;

// openh264 in its real-time camera mode (its screen mode costs two to three times as much a frame), one
// thread, frame skipping and background detection on, no deblocking: about 20 ms of one core for a
// 2560x1440 picture that changed everywhere.
std::expected<std::unique_ptr<H264Encoder>, std::string> openh264(uint32_t width, uint32_t height);

// NAL unit types of an Annex B access unit, in order.
std::vector<uint8_t> nal_types(const std::vector<uint8_t>& annex_b);

}  // namespace remote_control_h264
