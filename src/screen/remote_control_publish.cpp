/*
 * Publishes encoded screen frames as an H.264 track in a call room. `publish_screen` connects,
 * publishes and waits for the connection, then starts three detached tasks: one turns frames into
 * RTP packets, one raises a flag when a key frame is requested, and one reports the room's end.
 * Frames go through `nal_units`, `Packetizer` and `rtp_packet` in that order. The tasks share the
 * `aborted` flag of the returned ScreenPublish, which `close_room` sets to stop them.
 */
#include "screen/remote_control_publish.hpp"

#include "base/runtime.hpp"

#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace remote_control_publish {

namespace asio = boost::asio;

namespace {

constexpr uint8_t nal_type(std::span<const uint8_t> nal) { return nal.empty() ? 0 : nal[0] & 0x1f; }

constexpr uint8_t type_sps = 7;
constexpr uint8_t type_pps = 8;
constexpr uint8_t type_delimiter = 9;
constexpr uint8_t type_filler = 12;
constexpr uint8_t type_stap_a = 24;
constexpr uint8_t type_fu_a = 28;

constexpr std::chrono::seconds connect_limit{10};
constexpr uint32_t connect_rounds = 300;

}  // namespace

// The spans point into `annex_b`, whose bytes must outlive them.
std::vector<std::span<const uint8_t>> nal_units(std::span<const uint8_t> annex_b) {
    std::vector<std::span<const uint8_t>> units;
    // Where each start code begins and where its unit begins.
    std::vector<std::pair<size_t, size_t>> codes;
    for (size_t at = 0; at + 2 < annex_b.size();) {
        if (annex_b[at] == 0 && annex_b[at + 1] == 0 && annex_b[at + 2] == 1) {
            // A zero before the three-byte code belongs to a four-byte one and not to the unit
            // before. In 00 00 00 01 67 AA 00 00 01 68 the codes begin at 0 and 6, giving the
            // units 67 AA and 68.
            const size_t begin = at > 0 && annex_b[at - 1] == 0 ? at - 1 : at;
            codes.emplace_back(begin, at + 3);
            at += 3;
        } else {
            ++at;
        }
    }
    if (codes.empty()) {
        if (!annex_b.empty()) units.push_back(annex_b);
        return units;
    }
    for (size_t index = 0; index < codes.size(); ++index) {
        const size_t begin = codes[index].second;
        size_t end = index + 1 < codes.size() ? codes[index + 1].first : annex_b.size();
        if (end < begin) end = begin;
        // Back-to-back start codes enclose nothing; dropping empty units lets `payloads` read the
        // first byte of a stored SPS or PPS.
        if (end > begin) units.push_back(annex_b.subspan(begin, end - begin));
    }
    return units;
}

void Packetizer::single(std::span<const uint8_t> nal, std::vector<std::vector<uint8_t>>& out) const {
    if (nal.size() <= mtu) {
        out.emplace_back(nal.begin(), nal.end());
        return;
    }
    // The unit's own first byte is split up: its top three bits go here, its type into the second
    // byte of each fragment, so the body starts after it. For 0x65 the indicator is 0x7c.
    const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xe0) | type_fu_a);
    const uint8_t type = nal[0] & 0x1f;
    std::span<const uint8_t> body = nal.subspan(1);
    bool first = true;
    while (!body.empty()) {
        // Two bytes of each payload go to the fragment headers. If `mtu` were 1200, a 3000-byte
        // unit would have a 2999-byte body, sent as 1198, 1198 and 603 bytes; for type 5 their
        // second bytes are 0x85, 0x05 and 0x45.
        const size_t take = std::min(body.size(), mtu - 2);
        const bool last = take == body.size();
        std::vector<uint8_t> payload;
        payload.reserve(take + 2);
        payload.push_back(indicator);
        payload.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
        payload.insert(payload.end(), body.begin(), body.begin() + static_cast<long>(take));
        out.push_back(std::move(payload));
        body = body.subspan(take);
        first = false;
    }
}

std::vector<std::vector<uint8_t>> Packetizer::payloads(std::span<const uint8_t> annex_b) {
    std::vector<std::vector<uint8_t>> out;
    for (std::span<const uint8_t> nal : nal_units(annex_b)) {
        const uint8_t type = nal_type(nal);
        if (type == type_delimiter || type == type_filler) continue;
        if (type == type_sps) {
            // Parameter sets are held back, across calls if need be, until another kind of unit
            // follows; a newer one replaces the older.
            m_sps.emplace(nal.begin(), nal.end());
            continue;
        }
        if (type == type_pps) {
            m_pps.emplace(nal.begin(), nal.end());
            continue;
        }
        if (m_sps && m_pps) {
            // One header byte, then a two-byte length before each set: an SPS of 20 bytes and a
            // PPS of 4 make 29.
            const size_t size = 1 + 2 + m_sps->size() + 2 + m_pps->size();
            if (size <= mtu) {
                std::vector<uint8_t> stap;
                stap.reserve(size);
                // F and NRI of the highest of the two; both are 3 from every encoder, so 0x78.
                stap.push_back(static_cast<uint8_t>(std::max((*m_sps)[0] & 0x60, (*m_pps)[0] & 0x60) | type_stap_a));
                for (const std::vector<uint8_t>* set : {&*m_sps, &*m_pps}) {
                    stap.push_back(static_cast<uint8_t>(set->size() >> 8));
                    stap.push_back(static_cast<uint8_t>(set->size() & 0xff));
                    stap.insert(stap.end(), set->begin(), set->end());
                }
                out.push_back(std::move(stap));
            } else {
                // Too large to aggregate: each goes alone, so the decoder still gets them.
                single(*m_sps, out);
                single(*m_pps, out);
            }
            // Cleared once queued, so the frame's further units do not repeat them.
            m_sps.reset();
            m_pps.reset();
        }
        single(nal, out);
    }
    return out;
}

// Writes the fixed 12-byte header with its numbers high byte first: version 2, the marker in the
// top bit of the second byte, sequence, timestamp, and zeros for the payload type and SSRC.
std::vector<uint8_t> rtp_packet(std::span<const uint8_t> payload, uint16_t sequence, uint32_t timestamp, bool marker) {
    std::vector<uint8_t> packet;
    packet.reserve(12 + payload.size());
    packet.push_back(0x80);
    packet.push_back(marker ? 0x80 : 0x00);
    packet.push_back(static_cast<uint8_t>(sequence >> 8));
    packet.push_back(static_cast<uint8_t>(sequence & 0xff));
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(timestamp >> shift));
    for (int zero = 0; zero < 4; ++zero) packet.push_back(0);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

uint16_t initial_sequence() {
    uint8_t bytes[2] = {0, 0};
    // Should the system give no random bytes, numbering simply starts at 0.
    if (getentropy(bytes, sizeof bytes) != 0) return 0;
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

// `sequence` runs on from frame to frame and wraps from 65535 to 0. The marker goes on the last
// packet alone, which tells the receiver that the picture is complete; a frame that yields no
// payloads uses no number.
std::vector<std::vector<uint8_t>> frame_packets(Packetizer& packetizer, uint16_t& sequence,
                                                const remote_control_capture::EncodedFrame& frame) {
    const std::vector<std::vector<uint8_t>> payloads = packetizer.payloads(frame.data);
    std::vector<std::vector<uint8_t>> packets;
    packets.reserve(payloads.size());
    for (size_t at = 0; at < payloads.size(); ++at)
        packets.push_back(rtp_packet(payloads[at], sequence++, frame.timestamp, at + 1 == payloads.size()));
    return packets;
}

asio::awaitable<void> send_video(std::shared_ptr<lk_client::webrtc::LocalTrack> track,
                                 std::shared_ptr<remote_control_capture::FrameChannel> frames,
                                 std::shared_ptr<std::atomic<bool>> aborted) {
    Packetizer packetizer;
    uint16_t sequence = initial_sequence();
    for (;;) {
        auto [error, frame] = co_await frames->async_receive(asio::as_tuple(asio::use_awaitable));
        // The flag is read after the wait, so a frame received once the share is closed is not
        // sent.
        if (error || aborted->load()) co_return;
        for (const std::vector<uint8_t>& packet : frame_packets(packetizer, sequence, frame)) {
            // A lost packet is the decoder's to report; the next key frame mends it.
            [[maybe_unused]] auto written = track->write_rtp(packet);
        }
    }
}

asio::awaitable<void> forward_key_frame_requests(std::shared_ptr<lk_client::sync::Signal::Receiver> requests,
                                                 std::shared_ptr<std::atomic<bool>> key_frame_wanted,
                                                 std::shared_ptr<std::atomic<bool>> aborted) {
    // Each await is a statement of its own: g++ 12 mishandles an await inside a loop's condition.
    for (;;) {
        const bool asked = co_await requests->receive();
        if (!asked || aborted->load()) co_return;
        key_frame_wanted->store(true);
    }
}

asio::awaitable<void> watch_room(std::shared_ptr<lk_client::SignalClient> client, std::function<void()> on_ended,
                                 std::shared_ptr<std::atomic<bool>> aborted) {
    lk_client::sync::Watch<bool>::Receiver closed = client->closed;
    client.reset();  // the watch alone: the client's lifetime is the share's, not this task's
    // Looking at the value first catches a room that closed before this task ran. A failed wait
    // means no further change can come, and is treated as the end as well.
    while (!closed.borrow()) {
        const bool changed = co_await closed.changed();
        if (!changed) break;
    }
    if (aborted->load()) co_return;
    on_ended();
}

asio::awaitable<std::expected<std::shared_ptr<lk_client::SignalClient>, std::string>> connect_with_deadline(
    std::string url, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    // Whichever finishes first cancels the other; index 0 is the connection, so the other index
    // means the time ran out.
    auto outcome = co_await (lk_client::connect(std::move(url), lk_client::RoomHandlers::defaults()) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) co_return std::unexpected(std::string("call room unavailable"));
    auto connected = std::get<0>(std::move(outcome));
    if (!connected) co_return std::unexpected(std::string("call room unavailable"));
    co_return std::move(*connected);
}

asio::awaitable<std::expected<ScreenPublish, std::string>> publish_screen(
    std::string url, remote_control_convert::Size send_size,
    std::shared_ptr<remote_control_capture::FrameChannel> frames, std::shared_ptr<std::atomic<bool>> key_frame_wanted,
    std::function<void()> on_ended) {
    // The room's deadline is for the room: loading the stack (at most seconds, and begun at setup) comes first.
    co_await lk_client::webrtc::loaded();
    auto client = co_await connect_with_deadline(std::move(url), connect_limit);
    if (!client) co_return std::unexpected(client.error());
    lk_client::TrackSpec spec = lk_client::screen_track_spec();
    spec.width = send_size.width;
    spec.height = send_size.height;
    std::vector<lk_client::TrackSpec> specs;
    specs.push_back(std::move(spec));
    auto published = co_await lk_client::publish::publish(**client, std::move(specs));
    if (!published || published->empty()) {
        // Once connected, a failure must close the client before returning, since the caller
        // receives no handle to do it with.
        co_await lk_client::close(**client);
        co_return std::unexpected(std::string("screen not published"));
    }
    lk_client::publish::PublishedTrack track = published->back();
    if (!co_await lk_client::publish::wait_connected(**client, connect_rounds)) {
        co_await lk_client::close(**client);
        co_return std::unexpected(std::string("screen not connected"));
    }
    // The tasks start only after this, so the failure paths above leave none running. Each holds
    // the same `aborted` flag as the caller's copy.
    ScreenPublish publish{*client};
    asio::co_spawn(runtime::io(), send_video(track.track, std::move(frames), publish.aborted), asio::detached);
    asio::co_spawn(runtime::io(),
                   forward_key_frame_requests(track.key_frames, std::move(key_frame_wanted), publish.aborted),
                   asio::detached);
    asio::co_spawn(runtime::io(), watch_room(*client, std::move(on_ended), publish.aborted), asio::detached);
    co_return publish;
}

asio::awaitable<void> close_room(ScreenPublish publish) {
    // Set before the close, because `watch_room` must already see it when the room closes, or it
    // would call `on_ended` for a deliberate end.
    publish.aborted->store(true);
    co_await lk_client::close(*publish.client);
}

}  // namespace remote_control_publish
