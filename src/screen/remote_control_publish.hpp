#pragma once
// The screen's way into the call room: joining it, publishing the one H.264 track, and the three tasks
// that live as long as the share (video RTP, key-frame requests, the room watch). The packetizer is
// RFC 6184 non-interleaved mode (packetization-mode 1) with 1188-byte payloads. Tasks run on the async
// run time; a Packetizer belongs to one task.

#include "lk-client/room_client.hpp"
#include "lk-client/publish.hpp"
#include "screen/remote_control_capture.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace remote_control_publish {

// The largest RTP payload: it keeps a packet within the smallest path MTU a room expects, with SRTP's
// and the tunnels' overhead.
inline constexpr size_t mtu = 1188;

// Cuts Annex B access units into RTP payloads. SPS and PPS are held back and go before the next other
// NAL unit, together in one STAP-A when it fits, else each on its own (never dropped).
class Packetizer {
public:
    std::vector<std::vector<uint8_t>> payloads(std::span<const uint8_t> annex_b);

private:
    void single(std::span<const uint8_t> nal, std::vector<std::vector<uint8_t>>& out) const;
    std::optional<std::vector<uint8_t>> m_sps;
    std::optional<std::vector<uint8_t>> m_pps;
};

// The NAL units between Annex B start codes; bytes without a start code are one unit.
std::vector<std::span<const uint8_t>> nal_units(std::span<const uint8_t> annex_b);

// An RTP packet of version 2, payload type 0 and SSRC 0 (the track writes its own over them).
std::vector<uint8_t> rtp_packet(std::span<const uint8_t> payload, uint16_t sequence, uint32_t timestamp, bool marker);

// Two bytes from the system's random source, big-endian; 0 when it fails.
uint16_t initial_sequence();

// The packets of one access unit, numbered from `sequence`, which moves past them.
std::vector<std::vector<uint8_t>> frame_packets(Packetizer& packetizer, uint16_t& sequence,
                                                const remote_control_capture::EncodedFrame& frame);

// ---- The tasks. Each ends at its next wake-up once `aborted` is set, without acting.

// Writes each access unit's packets to the track; ends when the frame channel ends.
boost::asio::awaitable<void> send_video(std::shared_ptr<lk_client::webrtc::LocalTrack> track,
                                        std::shared_ptr<remote_control_capture::FrameChannel> frames,
                                        std::shared_ptr<std::atomic<bool>> aborted);
// Each key-frame request of the room sets `key_frame_wanted`; ends with the request channel.
boost::asio::awaitable<void> forward_key_frame_requests(std::shared_ptr<lk_client::sync::Signal::Receiver> requests,
                                                        std::shared_ptr<std::atomic<bool>> key_frame_wanted,
                                                        std::shared_ptr<std::atomic<bool>> aborted);
// Calls `on_ended` once the room connection has ended.
boost::asio::awaitable<void> watch_room(std::shared_ptr<lk_client::SignalClient> client, std::function<void()> on_ended,
                                        std::shared_ptr<std::atomic<bool>> aborted);

// ---- Publishing.

struct ScreenPublish {
    std::shared_ptr<lk_client::SignalClient> client;
    std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
};

// lk_client::connect under a deadline; "call room unavailable" for an error or the deadline.
boost::asio::awaitable<std::expected<std::shared_ptr<lk_client::SignalClient>, std::string>> connect_with_deadline(
    std::string url, std::chrono::steady_clock::duration limit);

// Joins the room, publishes the screen track of the send size, waits for the publisher connection and
// starts the three tasks. Texts: "call room unavailable", "screen not published", "screen not connected".
boost::asio::awaitable<std::expected<ScreenPublish, std::string>> publish_screen(
    std::string url, remote_control_convert::Size send_size,
    std::shared_ptr<remote_control_capture::FrameChannel> frames, std::shared_ptr<std::atomic<bool>> key_frame_wanted,
    std::function<void()> on_ended);

// Stops the tasks (so the room's end no longer ends the share), then leaves the room.
boost::asio::awaitable<void> close_room(ScreenPublish publish);

}  // namespace remote_control_publish
