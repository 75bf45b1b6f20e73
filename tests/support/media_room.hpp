#pragma once
// A media room on loopback for tests: a WebSocket server that speaks the room's side of the signal
// protocol (join, answers to the publisher's offer, its own offer to the subscriber, trickle both ways,
// participant updates, speakers, pongs, leave), with two webrtcbins as the room's media end: one takes
// the published video, depayloads and decodes it and counts frames; the other offers the subscriber a
// "_reliable" data channel. Its pipelines run on GStreamer's own threads.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lk-protocol/lk_protocol.hpp"
#include "support/waits.hpp"
#include "support/ws_server.hpp"

namespace test_support {

class MediaRoom {
public:
    struct Options {
        bool offer_to_subscriber = true;  // the room's own offer with a data channel
        bool answer_publisher = true;     // false: the publisher's offer is never answered
        bool answer_pings = true;
        bool video_to_subscriber = false;  // the room's offer also carries an H.264 video track
        // How long the room's jitter buffer holds published packets: webrtcbin's own default, or less
        // where a test times what a peer shows (loopback neither loses nor reorders).
        unsigned jitter_latency_ms = 200;
        // Called on the room's thread when a client's upgrade arrives, before the room answers it.
        std::function<void()> on_upgrade;
    };

    MediaRoom();
    explicit MediaRoom(Options options);
    ~MediaRoom();
    MediaRoom(const MediaRoom&) = delete;
    MediaRoom& operator=(const MediaRoom&) = delete;

    // "ws://127.0.0.1:<port>/rtc?access_token=<token>&auto_subscribe=0"
    std::string url(const std::string& token = "tok") const;
    WsServer& server();

    // Everything the client sent, decoded, in order (Close frames end the list).
    std::vector<livekit::SignalRequest> requests() const;
    // When each of `requests` arrived, and when each upgrade did.
    std::vector<std::chrono::steady_clock::time_point> request_times() const;
    std::vector<std::chrono::steady_clock::time_point> upgrade_times() const;
    std::vector<WsUpgrade> upgrades() const;
    // The Close message the client ended its socket with, once the socket ended; nullopt without one.
    std::optional<WsClose> client_close() const;

    // Waits up to `limit` for `condition`, checked whenever the room's state changes.
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = wait_limit);

    // One decoded picture: its size and its Y, U and V at a quarter of its width and height (I420).
    struct Sample {
        int width = 0;
        int height = 0;
        int y = -1;
        int u = -1;
        int v = -1;
    };
    std::vector<Sample> samples() const;
    // Whether a sample shows the X pixel value 0xRRGGBB (BT.601 studio range, as decoders give it).
    static bool shows(const Sample& sample, unsigned long rgb);
    // When each key frame reached the decoder.
    std::vector<std::chrono::steady_clock::time_point> key_frame_times() const;
    // When each RTCP packet carrying a key-frame request (a Picture Loss Indication) left the room.
    std::vector<std::chrono::steady_clock::time_point> key_frame_request_times() const;

    int rtp_packets() const;
    int decoded_frames() const;
    std::vector<std::chrono::steady_clock::time_point> decode_times() const;
    bool publisher_connected() const;
    bool left() const;          // the client sent its leave
    bool socket_ended() const;  // the client's socket is gone

    // Sends a response on the signal socket.
    void send(const livekit::SignalResponse& response);
    // Asks the published video for a key frame (a Picture Loss Indication from the room's decoder side).
    void request_key_frame();
    // From now on the room's receiver reports make its round trip seem `extra_round_trip` longer than
    // loopback's, as a room far away would be; `far_reports` counts the reports that did so.
    void seem_far(std::chrono::milliseconds extra_round_trip);
    int far_reports() const;
    // Sends a message on the room's "_reliable" data channel once it is open.
    bool send_data(const std::string& payload);
    // Ends the signal socket from the room's side (the TCP connection is shut down).
    void close_socket();

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace test_support
