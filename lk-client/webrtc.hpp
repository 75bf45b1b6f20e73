#pragma once
// The room client's WebRTC stack, seen through a neutral interface: peer connections, data channels,
// local RTP tracks and their senders' RTCP. The one implementation is webrtc_gst.cpp on GStreamer's
// webrtcbin, each peer connection in a fresh pipeline of its own. Any thread: the stack calls the
// installed hooks on its own threads; awaiting an operation resumes on the awaiting task's executor.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace lk_client {
struct ApiConfig;
struct RtpCodecCapability;
}  // namespace lk_client

namespace lk_client::webrtc {

// What a peer connection is made with besides the API: the stack's defaults, except that a connection
// to a loopback room gathers 127.0.0.1 host candidates only.
struct Configuration {
    bool loopback_only = false;
};

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

// A candidate in the form the signal protocol carries (the candidate JSON's members).
struct IceCandidateInit {
    std::string candidate;  // "candidate:" and the SDP attribute value
    std::optional<std::string> sdp_mid;
    std::optional<uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
};

// One local-candidate event: a gathered candidate's SDP attribute value as the ICE layer wrote it (the
// stack's text, which may or may not carry the "candidate:" prefix), or nothing at the end of gathering.
struct LocalCandidate {
    std::string attribute;
    uint32_t mline_index = 0;
};

class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    // Replaces the message handler; it gets each message's payload, text or binary alike.
    virtual void on_message(std::function<void(std::string_view)> handler) = 0;
};

// A remote track as the stack reports it, and its receiver.
struct RemoteTrack {
    std::string kind;   // "audio" or "video"
    std::string codec;  // encoding name, e.g. "H264"
    uint32_t ssrc = 0;
};
struct RtpReceiver {
    uint32_t mline_index = 0;
};

// One RTCP packet of interest from a batch: its payload type and feedback format, and the SSRC of the
// media it is about.
struct RtcpPacket {
    uint8_t packet_type = 0;  // 206 is payload-specific feedback
    uint8_t format = 0;       // with 206: 1 a Picture Loss Indication, 4 a Full Intra Request
    uint32_t media_ssrc = 0;
    bool is_key_frame_request() const { return packet_type == 206 && (format == 1 || format == 4); }
};

class RtpSender {
public:
    virtual ~RtpSender() = default;
    // The next batch (one compound RTCP packet) about this sender's media; an error once the sender is
    // stopped (its peer connection closed).
    virtual boost::asio::awaitable<std::expected<std::vector<RtcpPacket>, std::string>> read_rtcp() = 0;
};

// A local track that takes whole RTP packets. Until it is added to a peer connection, written packets
// are dropped; afterwards each one goes out with the connection's payload type and the track's SSRC.
class LocalTrack {
public:
    virtual ~LocalTrack() = default;
    virtual const std::string& id() const = 0;
    virtual const std::string& stream_id() const = 0;
    virtual std::expected<void, std::string> write_rtp(std::span<const uint8_t> packet) = 0;
};
std::shared_ptr<LocalTrack> make_local_track(const RtpCodecCapability& codec, std::string id, std::string stream_id);

class PeerConnection {
public:
    virtual ~PeerConnection() = default;

    // Each replaces the hook installed before. The stack calls them on its own threads.
    virtual void on_ice_candidate(std::function<void(std::optional<LocalCandidate>)> hook) = 0;
    virtual void on_track(std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)> hook) = 0;
    virtual void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> hook) = 0;

    virtual std::expected<std::shared_ptr<DataChannel>, std::string> create_data_channel(const std::string& label) = 0;
    virtual std::expected<std::shared_ptr<RtpSender>, std::string> add_track(std::shared_ptr<LocalTrack> track) = 0;

    // SDP texts in and out.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> create_offer() = 0;
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> create_answer() = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> set_local_description(std::string type,
                                                                                           std::string sdp) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> set_remote_description(std::string type,
                                                                                            std::string sdp) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> add_ice_candidate(IceCandidateInit candidate) = 0;

    virtual ConnectionState connection_state() const = 0;
    // Stops the connection's pipeline; every sender's RTCP read fails afterwards.
    virtual boost::asio::awaitable<std::expected<void, std::string>> close() = 0;
};

std::expected<std::shared_ptr<PeerConnection>, std::string> new_peer_connection(const ApiConfig& api,
                                                                                const Configuration& configuration);

// Loads the stack (GStreamer and its plugin registry, which takes seconds where the registry must be
// rebuilt, as in a fresh home), once; blocks, so never on the main thread or a thread of the run time. A
// program calls it early on a thread of its own. `loaded` waits for it without holding a thread of the
// run time, and has the blocking pool load the stack when nobody has begun to.
void load();
boost::asio::awaitable<void> loaded();
// Whether a load has ended; a thread that runs `load` returns at once once it has.
bool load_ended();

// The program's end: stops every open peer connection's pipeline before it returns (so that none of the
// stack's threads works on into the process's exit) and refuses new ones from then on. Blocks briefly;
// any thread but the stack's own.
void shut_down();

// Peer connections made and not yet closed, process-wide: lifetime faults show up as a count that
// does not come back down.
int open_peer_connections();

// True when an SDP text parses as a session description.
bool sdp_parses(const std::string& sdp);

}  // namespace lk_client::webrtc
