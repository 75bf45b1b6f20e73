#pragma once
// The frame side of a share: each captured frame converted to I420 at the send size and encoded to
// H.264, the access units queued for the video task without ever waiting; the still-frame ticker that
// re-encodes the last picture as a key frame when one is owed and the screen is still. The frame handler
// runs on the capture thread, the ticker and the stop on the async run time; all take the state's lock.

#include "platform/capture.hpp"
#include "screen/remote_control_convert.hpp"
#include "screen/remote_control_h264.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace remote_control_capture {

// One access unit for the video task, with its 90 kHz timestamp.
struct EncodedFrame {
    std::vector<uint8_t> data;
    uint32_t timestamp = 0;
};

// From the encoder to the video task: at most 8 access units; a full channel drops the frame.
using FrameChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, EncodedFrame)>;
inline constexpr size_t frame_channel_capacity = 8;
std::shared_ptr<FrameChannel> make_frame_channel();

// The still-frame ticker's period, and so the longest a still screen waits for an owed key frame.
inline constexpr std::chrono::milliseconds tick{250};

struct CaptureState {
    CaptureState(std::shared_ptr<FrameChannel> frames, std::shared_ptr<std::atomic<bool>> key_frame_wanted,
                 std::function<void()> on_ended, remote_control_h264::EncoderFactory make_encoder);

    const std::shared_ptr<FrameChannel> frames;
    const std::shared_ptr<std::atomic<bool>> key_frame_wanted;
    const std::function<void()> on_ended;  // the share-ended callback; acts once
    const remote_control_h264::EncoderFactory make_encoder;
    std::atomic<bool> stopped{false};

    std::mutex lock;
    // Under the lock:
    std::optional<remote_control_convert::I420> last_image;
    std::optional<std::chrono::steady_clock::time_point> last_encode_at;
    std::chrono::steady_clock::time_point last_pts;
    // The last picture did not reach the channel (the encoder skipped it, or it failed): a still screen
    // would otherwise leave the peer showing an older one.
    bool picture_owed = false;
    std::unique_ptr<remote_control_h264::H264Encoder> encoder;
    remote_control_convert::Converter converter;
};

// The 90 kHz timestamp of a capture time, in its low 32 bits.
uint32_t rtp_timestamp(std::chrono::steady_clock::time_point at);

// The frame handler: makes an encoder for a new size, encodes frames later than the last one encoded,
// keeps the picture; an idle frame encodes that picture again when a key frame or the picture is owed.
void on_frame(CaptureState& state, const platform::capture::Frame& frame);

// Submits one picture; a key frame when one is wanted. The caller holds the lock.
void encode_frame(CaptureState& state, const remote_control_convert::I420& picture,
                  std::chrono::steady_clock::time_point at);

// Forever: every 250 ms, a still screen owing a key frame gets one of its last picture (for sources
// that send no idle frames). Ends at the first
// tick after `aborted` is set.
boost::asio::awaitable<void> still_frame_ticker(std::shared_ptr<CaptureState> state,
                                                std::shared_ptr<std::atomic<bool>> aborted);

// Stops the frame side: later frames are ignored, the encoder and the last picture go, the channel ends.
void stop(CaptureState& state);

}  // namespace remote_control_capture
