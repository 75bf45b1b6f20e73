#pragma once
// The media room client: the WebRTC API set-up, the room handlers, the track spec, and the signal
// connection to the room (connect, close, the handle). Tasks run on the process's async run time
// (base/runtime); the handle and its hooks may be used from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lk-client/sync.hpp"
#include "lk-client/webrtc.hpp"
#include "lk-protocol/lk_protocol.hpp"

namespace lk_client {

// ---- The WebRTC API set-up: a pure description that the stack applies to each transceiver.

enum class MediaKind { Audio, Video };

struct RtcpFeedback {
    std::string type;
    std::string parameter;
    bool operator==(const RtcpFeedback&) const = default;
};

struct RtpCodecCapability {
    std::string mime_type;
    uint32_t clock_rate = 0;
    uint16_t channels = 0;
    std::string sdp_fmtp_line;
    std::vector<RtcpFeedback> rtcp_feedback;
    bool operator==(const RtpCodecCapability&) const = default;
};

struct CodecEntry {
    RtpCodecCapability capability;
    uint8_t payload_type = 0;
    MediaKind kind = MediaKind::Video;
};

struct HeaderExtension {
    std::string uri;
    bool audio = false;
    bool video = false;
};

// The processing stages between a peer connection and the network, in order.
enum class Stage { NackResponder, NackGenerator, ReceiverReports, SenderReports, TransportCcReceiver };

struct ApiConfig {
    std::vector<CodecEntry> codecs;
    std::vector<HeaderExtension> header_extensions;
    std::vector<Stage> stages;

    // Registers a codec; feedback added later reaches it.
    void register_codec(CodecEntry entry);
    // Appends `feedback` to every codec of `kind` registered so far.
    void add_feedback(MediaKind kind, const RtcpFeedback& feedback);
    // Lists `uri` for `kind`; a URI already listed gains the kind instead of a second entry.
    void register_header_extension(const std::string& uri, MediaKind kind);
    // The entry of a codec: same mime type (any case) and fmtp line, or nullptr.
    const CodecEntry* find(const RtpCodecCapability& codec) const;
};

inline constexpr std::string_view audio_level_uri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr std::string_view transport_cc_uri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// A fresh API description: the standard codec set, feedback, header extensions and stages. Each peer
// connection gets its own.
ApiConfig new_api();

// ---- Handlers, track spec, participants.

struct ParticipantEntry {
    std::string sid;
    std::string identity;
    std::vector<std::pair<std::string, int32_t>> tracks;
    livekit::ParticipantInfo info;
};

struct RoomHandlers {
    using OnTrack = std::function<boost::asio::awaitable<void>(std::shared_ptr<webrtc::RemoteTrack>,
                                                               std::shared_ptr<webrtc::RtpReceiver>)>;
    using OnData = std::function<void(bool reliable, std::string payload)>;
    using OnParticipants = std::function<void(std::vector<ParticipantEntry>)>;
    std::shared_ptr<const OnTrack> on_track;
    std::shared_ptr<const OnData> on_data;
    std::shared_ptr<const OnParticipants> on_participants;

    // The do-nothing set.
    static RoomHandlers defaults();
};

struct TrackSpec {
    std::string track_id;
    std::string name;
    RtpCodecCapability codec;
    int32_t track_type = 0;
    int32_t source = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The shared screen's spec: "screen", H.264 constrained baseline, video, screen share, size 0 x 0.
TrackSpec screen_track_spec();

// The stream id of a local track.
std::string stream_id_of(const std::string& track_id);

std::vector<ParticipantEntry> participant_entries(std::vector<livekit::ParticipantInfo> participants);

// True when a data channel's label is exactly "_reliable".
bool is_reliable_label(std::string_view label);

using Outgoing = sync::Queue<WsMessage>;

// The subscriber's data-channel handler: installs a message handler on `channel` that passes each
// payload to `on_data` with the channel's reliability.
void on_data_channel(const std::shared_ptr<webrtc::DataChannel>& channel,
                     std::shared_ptr<const RoomHandlers::OnData> on_data);

// Installs on `connection` a local-candidate handler that sends each gathered candidate as a trickle
// request for `target` (0 publisher, 1 subscriber); it replaces any handler before.
void on_ice_candidate(webrtc::PeerConnection& connection, Outgoing::Sender sender, int32_t target);

// ---- The signal connection.

struct SignalClient {
    Outgoing::Sender outgoing;
    std::shared_ptr<sync::Slot<std::shared_ptr<webrtc::PeerConnection>>> publisher;
    std::shared_ptr<sync::Slot<std::shared_ptr<webrtc::DataChannel>>> data_channel;
    std::shared_ptr<webrtc::PeerConnection> subscriber;
    sync::Watch<std::vector<std::string>>::Receiver speakers;
    sync::Watch<bool>::Receiver closed;
    // What peer connections made for this room are given (a loopback room gathers loopback only).
    webrtc::Configuration configuration;

    SignalClient(Outgoing::Sender outgoing, std::shared_ptr<webrtc::PeerConnection> subscriber,
                 sync::Watch<std::vector<std::string>>::Receiver speakers, sync::Watch<bool>::Receiver closed,
                 std::shared_ptr<sync::Slot<std::shared_ptr<webrtc::PeerConnection>>> publisher,
                 webrtc::Configuration configuration);
    SignalClient(const SignalClient&) = delete;
    SignalClient& operator=(const SignalClient&) = delete;
    // Queues a leave request and a Close; closes nothing.
    ~SignalClient();
};

// The leave request that close and drop send.
livekit::SignalRequest leave_request();

// The connection's timing; tests shorten it.
struct Timing {
    std::chrono::milliseconds ping_interval{10'000};
};

// Joins the room at `url` (used as given). Yields the handle once the socket is open and the tasks run,
// or the WebSocket client's or the WebRTC stack's error.
boost::asio::awaitable<std::expected<std::shared_ptr<SignalClient>, std::string>> connect(std::string url,
                                                                                          RoomHandlers handlers);
boost::asio::awaitable<std::expected<std::shared_ptr<SignalClient>, std::string>> connect(std::string url,
                                                                                          RoomHandlers handlers,
                                                                                          Timing timing);

// Leaves the room and closes both peer connections; never fails, may be called again.
boost::asio::awaitable<void> close(SignalClient& client);

// Whether `url`'s host is a loopback host (127.0.0.0/8, ::1, localhost).
bool is_loopback_url(std::string_view url);

}  // namespace lk_client
