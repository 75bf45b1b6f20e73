#include "screen/remote_control_capture.hpp"

#include "base/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace remote_control_capture {

std::shared_ptr<FrameChannel> make_frame_channel() {
    return std::make_shared<FrameChannel>(runtime::io().get_executor(), frame_channel_capacity);
}

CaptureState::CaptureState(std::shared_ptr<FrameChannel> frames, std::shared_ptr<std::atomic<bool>> key_frame_wanted,
                           std::function<void()> on_ended, remote_control_h264::EncoderFactory make_encoder)
    : frames(std::move(frames)),
      key_frame_wanted(std::move(key_frame_wanted)),
      on_ended(std::move(on_ended)),
      make_encoder(std::move(make_encoder)) {}

uint32_t rtp_timestamp(std::chrono::steady_clock::time_point at) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const unsigned __int128 ticks = static_cast<unsigned __int128>(nanoseconds) * 90'000 / 1'000'000'000;
    return static_cast<uint32_t>(ticks);
}

void encode_frame(CaptureState& state, const remote_control_convert::I420& picture,
                  std::chrono::steady_clock::time_point at) {
    const bool key = state.key_frame_wanted->exchange(false);
    auto unit = state.encoder->encode(picture, key, at);
    state.picture_owed = !unit || unit->annex_b.empty();
    if (!unit) {
        // A forced key frame that failed is tried again with the next frame.
        if (key) state.key_frame_wanted->store(true);
        return;
    }
    // An encoder may skip a picture to keep its bit rate; a key frame owed is then still owed.
    if (key && !unit->key_frame) state.key_frame_wanted->store(true);
    if (unit->annex_b.empty()) return;
    EncodedFrame frame{std::move(unit->annex_b), rtp_timestamp(at)};
    // Never waits: a full or closed channel loses the frame, and the next key frame mends the decoder.
    if (!state.frames->try_send(boost::system::error_code{}, std::move(frame))) state.key_frame_wanted->store(true);
}

void on_frame(CaptureState& state, const platform::capture::Frame& frame) {
    if (frame.status == platform::capture::Status::idle) {
        // A still screen owing a key frame (the room asked, or one was lost) gets it from the last picture
        // at the next idle frame, a frame interval away, rather than at the ticker's next turn; so does a
        // last picture that the encoder skipped.
        std::lock_guard hold(state.lock);
        if (!state.key_frame_wanted->load() && !state.picture_owed) return;
        if (state.stopped.load(std::memory_order_acquire) || !state.encoder || !state.last_image) return;
        if (state.last_encode_at && frame.captured_at <= state.last_pts) return;
        encode_frame(state, *state.last_image, frame.captured_at);
        state.last_encode_at = std::chrono::steady_clock::now();
        state.last_pts = frame.captured_at;
        return;
    }
    if (frame.bgra == nullptr) return;
    const remote_control_convert::Size size = remote_control_convert::send_size(frame.width, frame.height);
    std::unique_lock hold(state.lock);
    if (state.stopped.load(std::memory_order_acquire)) return;
    if (!state.encoder || state.encoder->width() != size.width || state.encoder->height() != size.height) {
        state.encoder.reset();
        auto made = state.make_encoder(size.width, size.height);
        if (!made) {
            hold.unlock();
            state.on_ended();
            return;
        }
        state.encoder = std::move(*made);
        // The first frame of every encoder is a key frame.
        state.key_frame_wanted->store(true);
    }
    remote_control_convert::I420 picture;
    if (state.last_image) picture = std::move(*state.last_image);
    state.converter.to_i420(frame, size, picture);
    if (!state.last_encode_at || frame.captured_at > state.last_pts) {
        encode_frame(state, picture, frame.captured_at);
        state.last_encode_at = std::chrono::steady_clock::now();
        state.last_pts = frame.captured_at;
    }
    state.last_image = std::move(picture);
}

boost::asio::awaitable<void> still_frame_ticker(std::shared_ptr<CaptureState> state,
                                                std::shared_ptr<std::atomic<bool>> aborted) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(tick);
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (aborted->load()) co_return;
        std::lock_guard hold(state->lock);
        const auto now = std::chrono::steady_clock::now();
        if (!state->last_encode_at || now - *state->last_encode_at < tick ||
            (!state->key_frame_wanted->load() && !state->picture_owed))
            continue;
        if (state->encoder && state->last_image) encode_frame(*state, *state->last_image, now);
        state->last_encode_at = now;
        state->last_pts = now;
    }
}

void stop(CaptureState& state) {
    std::lock_guard hold(state.lock);
    state.stopped.store(true, std::memory_order_release);
    state.encoder.reset();
    state.last_image.reset();
    state.last_encode_at.reset();
    state.frames->close();
}

}  // namespace remote_control_capture
