#pragma once
// The RTCP watcher of one published track: turns the room's key-frame requests into at most one pending
// message. A task of the async run time.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lk-client/sync.hpp"
#include "lk-client/webrtc.hpp"

namespace lk_client::publish_screen {

// Reads RTCP batches until the sender stops; ends by releasing the sender and `key_frames`.
boost::asio::awaitable<void> watch_rtcp(std::shared_ptr<webrtc::RtpSender> sender, sync::Signal::Sender key_frames);

// Whether a batch asks for a key frame (a Picture Loss Indication or a Full Intra Request).
bool asks_key_frame(const std::vector<webrtc::RtcpPacket>& batch);

}  // namespace lk_client::publish_screen
