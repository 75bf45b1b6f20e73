/*
 * Checks how RTCP feedback for a published screen track becomes key frame requests. One test puts
 * single batches to a plain predicate; the other runs the watcher coroutine on the shared
 * io_context against a scripted sender, so that batches pushed into a queue come out as RTCP
 * reads. What the watcher made of them is read from a signal channel, and only after the watcher
 * has ended.
 */
#include "lk-client/publish_screen.hpp"

#include "support/waits.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace {

using lk_client::webrtc::RtcpPacket;
using namespace std::chrono_literals;

// A sender whose RTCP batches the test hands in; the read fails once the test stops it.
class ScriptedSender final : public lk_client::webrtc::RtpSender {
public:
    explicit ScriptedSender(lk_client::sync::Queue<std::vector<RtcpPacket>>::Receiver batches)
        : m_batches(std::move(batches)) {}
    boost::asio::awaitable<std::expected<std::vector<RtcpPacket>, std::string>> read_rtcp() override {
        // Batches queued before the queue's sender is released still arrive here; an empty result
        // means that the queue has ended, and that becomes the read error.
        auto batch = co_await m_batches.receive();
        if (!batch) co_return std::unexpected(std::string("stopped"));
        co_return std::move(*batch);
    }

private:
    lk_client::sync::Queue<std::vector<RtcpPacket>>::Receiver m_batches;
};

template <typename T>
T run(boost::asio::awaitable<T> body) {
    auto result = boost::asio::co_spawn(runtime::io(), std::move(body), boost::asio::use_future);
    EXPECT_EQ(result.wait_for(test_support::wait_limit), std::future_status::ready) << "the task did not finish";
    return result.get();
}

// The first two numbers are the RTCP packet type and the feedback format, and both count: REMB
// shares type 206 with PLI and FIR, and NACK shares format 1 with PLI.
const RtcpPacket pli{206, 1, 7};
const RtcpPacket fir{206, 4, 7};
const RtcpPacket receiver_report{201, 0, 7};
const RtcpPacket remb{206, 15, 7};
const RtcpPacket nack{205, 1, 7};

TEST(LkRtcpWatch, KeyFrameRequestsAreTold) {
    struct Case {
        const char* name;
        std::vector<RtcpPacket> batch;
        bool asks;
    } cases[] = {{"pli", {pli}, true},
                 {"fir", {fir}, true},
                 {"pli and fir", {receiver_report, pli, fir}, true},
                 {"reports, remb and nacks", {receiver_report, remb, nack}, false},
                 {"empty", {}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lk_client::publish_screen::asks_key_frame(c.batch), c.asks);
    }
}

TEST(LkRtcpWatch, RequestsCoalesceAndTheChannelEndsWithTheSender) {
    auto [batches, source] = lk_client::sync::Queue<std::vector<RtcpPacket>>::make();
    auto [key_sender, key_frames] = lk_client::sync::Signal::make();
    auto sender = std::make_shared<ScriptedSender>(std::move(source));
    auto watcher = boost::asio::co_spawn(
        runtime::io(), lk_client::publish_screen::watch_rtcp(sender, std::move(key_sender)), boost::asio::use_future);
    // From here on the test holds no reference to the sender, so the watcher has to get by with
    // what it was given.
    sender.reset();
    ASSERT_TRUE(batches.send({pli, fir}));
    ASSERT_TRUE(batches.send({receiver_report}));
    ASSERT_TRUE(batches.send({fir}));
    batches.release();  // the sender stops after these batches
    // Reading the channel before the watcher has ended could take one request out and make room
    // for a second, and the coalescing would not show.
    ASSERT_EQ(watcher.wait_for(test_support::wait_limit), std::future_status::ready);
    EXPECT_TRUE(run(key_frames.receive())) << "three requests, one pending message";
    EXPECT_FALSE(run(key_frames.receive())) << "the channel ended with the watcher";
}

}  // namespace
