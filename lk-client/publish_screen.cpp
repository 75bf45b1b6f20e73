#include "lk-client/publish_screen.hpp"

#include <algorithm>

namespace lk_client::publish_screen {

bool asks_key_frame(const std::vector<webrtc::RtcpPacket>& batch) {
    return std::ranges::any_of(batch, [](const webrtc::RtcpPacket& packet) { return packet.is_key_frame_request(); });
}

boost::asio::awaitable<void> watch_rtcp(std::shared_ptr<webrtc::RtpSender> sender, sync::Signal::Sender key_frames) {
    for (;;) {
        auto batch = co_await sender->read_rtcp();
        if (!batch) break;
        // A request while one is pending, or after the caller stopped listening, is dropped.
        if (asks_key_frame(*batch)) (void)key_frames.try_send();
    }
}

}  // namespace lk_client::publish_screen
