#include "screen/remote_control_capture.hpp"

#include "platform/fake/capture_fake.hpp"
#include "support/waits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime.hpp"

#include <condition_variable>
#include <thread>

namespace {

using remote_control_capture::CaptureState;
using remote_control_capture::EncodedFrame;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// An encoder that records what it was asked: one NAL unit a picture, an IDR when forced.
struct Recorded {
    std::mutex lock;
    std::vector<std::pair<uint32_t, uint32_t>> made;  // the sizes encoders were made for
    std::vector<bool> keys;                           // each encode's key flag
    bool fail_encode = false;
    bool skip = false;  // as an encoder does that holds its bit rate
};

class RecordingEncoder final : public remote_control_h264::H264Encoder {
public:
    RecordingEncoder(std::shared_ptr<Recorded> recorded, uint32_t width, uint32_t height)
        : m_recorded(std::move(recorded)), m_width(width), m_height(height) {}
    uint32_t width() const override { return m_width; }
    uint32_t height() const override { return m_height; }
    std::expected<remote_control_h264::AccessUnit, std::string> encode(const remote_control_convert::I420&, bool key,
                                                                       steady_clock::time_point) override {
        std::lock_guard hold(m_recorded->lock);
        if (m_recorded->fail_encode) return std::unexpected(std::string("encoding failed"));
        m_recorded->keys.push_back(key);
        if (m_recorded->skip) return remote_control_h264::AccessUnit{};
        return remote_control_h264::AccessUnit{{0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)}, key};
    }

private:
    std::shared_ptr<Recorded> m_recorded;
    uint32_t m_width, m_height;
};

struct Pipeline {
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    std::shared_ptr<remote_control_capture::FrameChannel> channel = remote_control_capture::make_frame_channel();
    std::shared_ptr<std::atomic<bool>> key_wanted = std::make_shared<std::atomic<bool>>(true);
    std::atomic<int> ended{0};
    bool refuse_encoder = false;
    std::shared_ptr<CaptureState> state = std::make_shared<CaptureState>(
        channel, key_wanted, [this] { ++ended; },
        [this](uint32_t width,
               uint32_t height) -> std::expected<std::unique_ptr<remote_control_h264::H264Encoder>, std::string> {
            if (refuse_encoder) return std::unexpected(std::string("no encoder"));
            std::lock_guard hold(recorded->lock);
            recorded->made.emplace_back(width, height);
            return std::make_unique<RecordingEncoder>(recorded, width, height);
        });
    platform::capture::FakeCapture source;

    Pipeline() {
        source.start([this](const platform::capture::Frame& frame) { remote_control_capture::on_frame(*state, frame); },
                     [](const std::string&) {});
    }
    std::vector<EncodedFrame> drain() {
        std::vector<EncodedFrame> frames;
        while (channel->try_receive(
            [&](boost::system::error_code, EncodedFrame frame) { frames.push_back(std::move(frame)); })) {
        }
        return frames;
    }
    std::vector<bool> keys() {
        std::lock_guard hold(recorded->lock);
        return recorded->keys;
    }
};

// The first frame and the first of a new size are key frames; idle frames and frames not later than
// the last one encoded are not encoded; a request makes the next frame a key frame, two requests one.
TEST(CaptureState, KeyFramesWhereOwedAndOnlyNewFramesEncoded) {
    Pipeline pipeline;
    const auto t0 = steady_clock::now();
    pipeline.source.deliver(64, 48, 1, 2, 3, t0);
    pipeline.source.deliver(64, 48, 1, 2, 3, t0 + milliseconds(33));
    pipeline.source.deliver_idle(64, 48);
    pipeline.source.deliver(64, 48, 1, 2, 3, t0 + milliseconds(33));  // not later: kept, not encoded
    pipeline.key_wanted->store(true);
    pipeline.key_wanted->store(true);
    pipeline.source.deliver(64, 48, 1, 2, 3, t0 + milliseconds(66));
    pipeline.source.deliver(64, 48, 1, 2, 3, t0 + milliseconds(100));
    pipeline.source.deliver(3024, 1964, 1, 2, 3, t0 + milliseconds(133));  // a new size: a new encoder
    pipeline.source.deliver(3024, 1964, 1, 2, 3, t0 + milliseconds(166));
    EXPECT_EQ(pipeline.keys(), (std::vector<bool>{true, false, true, false, true, false}));
    {
        std::lock_guard hold(pipeline.recorded->lock);
        EXPECT_EQ(pipeline.recorded->made, (std::vector<std::pair<uint32_t, uint32_t>>{{64, 48}, {2560, 1662}}));
    }
    const std::vector<EncodedFrame> frames = pipeline.drain();
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[1].timestamp - frames[0].timestamp, 2970u);  // 33 ms at 90 kHz
    EXPECT_EQ(pipeline.ended.load(), 0);
}

TEST(CaptureState, TheTimestampIsTheCaptureTimeAt90kHz) {
    EXPECT_EQ(remote_control_capture::rtp_timestamp(steady_clock::time_point(std::chrono::seconds(1))), 90'000u);
    EXPECT_EQ(remote_control_capture::rtp_timestamp(steady_clock::time_point(milliseconds(33))), 2970u);
    // Kept in its low 32 bits.
    EXPECT_EQ(remote_control_capture::rtp_timestamp(steady_clock::time_point(std::chrono::seconds(47'722))),
              static_cast<uint32_t>(47'722ull * 90'000));
}

// A stalled video task: eight frames wait, the ninth is lost, and the next one is a key frame.
TEST(CaptureState, AFullChannelLosesTheFrameAndForcesAKeyFrame) {
    Pipeline pipeline;
    const auto t0 = steady_clock::now();
    for (int at = 0; at < 10; ++at) pipeline.source.deliver(64, 48, 1, 2, 3, t0 + milliseconds(33 * at));
    const std::vector<bool> keys = pipeline.keys();
    ASSERT_EQ(keys.size(), 10u);
    EXPECT_TRUE(keys[0]);
    for (int at = 1; at < 9; ++at) EXPECT_FALSE(keys[at]) << at;
    EXPECT_TRUE(keys[9]) << "the frame after the lost one";
    EXPECT_EQ(pipeline.drain().size(), 8u);
}

TEST(CaptureState, AFailedKeyFrameIsTriedAgainAndAnEncoderThatCannotBeMadeEndsTheShare) {
    Pipeline pipeline;
    const auto t0 = steady_clock::now();
    {
        std::lock_guard hold(pipeline.recorded->lock);
        pipeline.recorded->fail_encode = true;
    }
    pipeline.source.deliver(64, 48, 1, 2, 3, t0);
    EXPECT_TRUE(pipeline.key_wanted->load());
    {
        std::lock_guard hold(pipeline.recorded->lock);
        pipeline.recorded->fail_encode = false;
    }
    pipeline.source.deliver(64, 48, 1, 2, 3, t0 + milliseconds(33));
    EXPECT_EQ(pipeline.keys(), std::vector<bool>{true});

    Pipeline refused;
    refused.refuse_encoder = true;
    refused.source.deliver(64, 48, 1, 2, 3, t0);
    EXPECT_EQ(refused.ended.load(), 1);
    EXPECT_TRUE(refused.drain().empty());
}

// A still screen sends idle frames: one that finds a key frame owed encodes the last picture again at
// once, without waiting for the screen to change or for the ticker.
TEST(CaptureState, AnIdleFrameServesAnOwedKeyFrameOfTheLastPicture) {
    struct Case {
        const char* name;
        bool picture_first;
        bool owed;
        bool stopped;
        milliseconds idle_at;
        std::vector<bool> keys;
        bool still_owed;
    };
    const Case cases[] = {
        {"owed", true, true, false, milliseconds(40), {true, true}, false},
        {"not owed", true, false, false, milliseconds(40), {true}, false},
        {"no picture yet", false, true, false, milliseconds(40), {}, true},
        {"stopped", true, true, true, milliseconds(40), {true}, true},
        {"not later than the last encoded", true, true, false, milliseconds(0), {true}, true},
    };
    for (const Case& c : cases) {
        Pipeline pipeline;
        const auto t0 = steady_clock::now();
        if (c.picture_first) pipeline.source.deliver(64, 48, 1, 2, 3, t0);
        pipeline.key_wanted->store(c.owed);
        if (c.stopped) remote_control_capture::stop(*pipeline.state);
        pipeline.source.deliver_idle(64, 48, t0 + c.idle_at);
        EXPECT_EQ(pipeline.keys(), c.keys) << c.name;
        EXPECT_EQ(pipeline.key_wanted->load(), c.still_owed) << c.name;
        if (c.stopped) continue;  // the stop ended the channel
        const std::vector<EncodedFrame> frames = pipeline.drain();
        ASSERT_EQ(frames.size(), c.keys.size()) << c.name;
        if (frames.size() == 2) {
            EXPECT_EQ(frames[1].timestamp, remote_control_capture::rtp_timestamp(t0 + c.idle_at)) << c.name;
        }
    }
}

// An encoder that skips a picture to hold its bit rate has not made the key frame asked of it.
TEST(CaptureState, AKeyFrameTheEncoderSkippedIsStillOwed) {
    Pipeline pipeline;
    const auto t0 = steady_clock::now();
    {
        std::lock_guard hold(pipeline.recorded->lock);
        pipeline.recorded->skip = true;
    }
    pipeline.source.deliver(64, 48, 1, 2, 3, t0);
    pipeline.source.deliver(64, 48, 1, 2, 3, t0 + milliseconds(33));
    {
        std::lock_guard hold(pipeline.recorded->lock);
        pipeline.recorded->skip = false;
    }
    pipeline.source.deliver(64, 48, 1, 2, 3, t0 + milliseconds(66));
    pipeline.source.deliver(64, 48, 1, 2, 3, t0 + milliseconds(100));
    EXPECT_EQ(pipeline.keys(), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(pipeline.drain().size(), 2u);
}

// A picture the encoder skipped would be the last the peer never sees once the screen is still: the
// next idle frame sends it, until it goes through.
TEST(CaptureState, ASkippedPictureIsSentAgainOnceTheScreenIsStill) {
    Pipeline pipeline;
    const auto t0 = steady_clock::now();
    pipeline.source.deliver(64, 48, 1, 2, 3, t0);
    {
        std::lock_guard hold(pipeline.recorded->lock);
        pipeline.recorded->skip = true;
    }
    pipeline.source.deliver(64, 48, 9, 8, 7, t0 + milliseconds(33));
    pipeline.source.deliver_idle(64, 48, t0 + milliseconds(66));
    {
        std::lock_guard hold(pipeline.recorded->lock);
        pipeline.recorded->skip = false;
    }
    pipeline.source.deliver_idle(64, 48, t0 + milliseconds(100));
    pipeline.source.deliver_idle(64, 48, t0 + milliseconds(133));  // sent: nothing more is owed
    EXPECT_EQ(pipeline.keys(), (std::vector<bool>{true, false, false, false}));
    const std::vector<EncodedFrame> frames = pipeline.drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].timestamp, remote_control_capture::rtp_timestamp(t0 + milliseconds(100)));
}

TEST(CaptureState, AfterTheStopFramesAreIgnoredAndTheChannelEnds) {
    Pipeline pipeline;
    const auto t0 = steady_clock::now();
    pipeline.source.deliver(64, 48, 1, 2, 3, t0);
    remote_control_capture::stop(*pipeline.state);
    pipeline.source.deliver(64, 48, 1, 2, 3, t0 + milliseconds(33));
    EXPECT_EQ(pipeline.keys(), std::vector<bool>{true});
    EXPECT_FALSE(pipeline.channel->is_open());
}

// A still screen owing a key frame gets one of its last picture at a tick; without a request, nothing.
TEST(CaptureState, TheTickerServesAStillScreenItsOwedKeyFrame) {
    Pipeline pipeline;
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    pipeline.source.deliver(64, 48, 1, 2, 3, steady_clock::now());
    boost::asio::co_spawn(runtime::io(), remote_control_capture::still_frame_ticker(pipeline.state, aborted),
                          boost::asio::detached);
    const auto asked = steady_clock::now();
    pipeline.key_wanted->store(true);
    std::vector<bool> keys;
    while (steady_clock::now() - asked < test_support::wait_limit) {
        keys = pipeline.keys();
        if (keys.size() >= 2) break;
        std::this_thread::yield();
    }
    const auto served = steady_clock::now() - asked;
    EXPECT_EQ(keys, (std::vector<bool>{true, true}));
    std::printf("owed key frame served after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(served).count()));
    aborted->store(true);
    // Holds the state until the ticker has seen the abort.
    std::weak_ptr<CaptureState> weak = pipeline.state;
    pipeline.state.reset();
    const auto aborting = steady_clock::now();
    while (!weak.expired() && steady_clock::now() - aborting < test_support::wait_limit) std::this_thread::yield();
    EXPECT_TRUE(weak.expired()) << "the ticker did not end";
}

}  // namespace
