/*
 * Plays the server side of a LiveKit room: it accepts the client's WebSocket, records and answers
 * its signalling, and holds the far ends of its two peer connections. One webrtcbin receives and
 * decodes the published video; the other offers a data channel and, if asked, a test picture. The
 * socket's reader drives signalling in serve(), while GStreamer threads report packets, frames and
 * RTCP. Both record into Impl under `mutex` and notify `changed`, on which wait_until sleeps.
 * Outgoing messages go through write() under a lock of its own. Teardown ends the socket server
 * before the pipelines, since its reader builds and uses them.
 */
#include "support/media_room.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "lk-client/signaling.hpp"

namespace test_support {
namespace {

// A trickle message carries this number in both directions to say which of the two peer
// connections its candidate belongs to.
constexpr int32_t target_publisher = 0;
constexpr int32_t target_subscriber = 1;

// Reaches through webrtcbin's ICE object to the libnice agent. Once an address is added by hand,
// libnice gathers on that address instead of on the machine's interfaces, so this has to run
// before gathering starts. g_object_get hands out references, hence the two unrefs; if either
// object is missing, the defaults stay.
void keep_on_loopback(GstElement* webrtc) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        NiceAddress address;
        nice_address_init(&address);
        nice_address_set_from_string(&address, "127.0.0.1");
        nice_agent_add_local_address(agent, &address);
        g_object_set(agent, "ice-tcp", FALSE, nullptr);
        // A room on loopback asks no router for a port mapping (and holds no sockets on the UPnP port).
        g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
    }
    gst_object_unref(ice);
}

// Runs a webrtcbin action that answers through a promise and waits for the reply (room threads only).
GstStructure* call(GstElement* webrtc, const char* action, gpointer argument) {
    // Blocks until webrtcbin's own thread replies, so calling it from one of webrtcbin's callbacks
    // could wait for itself. The result is null when the action replied without a structure, which
    // is normal for setting a description; otherwise the caller frees it.
    GstPromise* promise = gst_promise_new();
    if (argument) g_signal_emit_by_name(webrtc, action, argument, promise);
    else g_signal_emit_by_name(webrtc, action, nullptr, promise);
    GstStructure* reply = nullptr;
    // The reply belongs to the promise and goes with it, so it is copied before the unref.
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(promise))
        reply = gst_structure_copy(gst_promise_get_reply(promise));
    gst_promise_unref(promise);
    return reply;
}

std::string text_of(GstWebRTCSessionDescription* description) {
    gchar* text = gst_sdp_message_as_text(description->sdp);
    std::string out(text);
    g_free(text);
    return out;
}

// Text that does not parse gives null. Otherwise the description takes over the message, and
// freeing the description frees both.
GstWebRTCSessionDescription* description_of(GstWebRTCSDPType type, const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) return nullptr;
    return gst_webrtc_session_description_new(type, message);
}

}  // namespace

namespace {

// The size of a decoded picture and its values at one spot (a quarter across and down, so a centred
// cursor stays out of it).
MediaRoom::Sample sample_of(GstBuffer* buffer, GstPad* pad) {
    // Failures below return this default sample. The caller records it all the same, so `samples`
    // keeps one entry per decoded frame.
    MediaRoom::Sample sample;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) return sample;
    GstVideoInfo info;
    const bool known = gst_video_info_from_caps(&info, caps);
    gst_caps_unref(caps);
    if (!known) return sample;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return sample;
    sample.width = GST_VIDEO_INFO_WIDTH(&info);
    sample.height = GST_VIDEO_INFO_HEIGHT(&info);
    // Other formats report their size but no colour values.
    if (GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420) {
        const int x = sample.width / 4;
        const int y = sample.height / 4;
        // Rows are a stride apart, which may exceed the width because of padding.
        auto at = [&](int plane, int px, int py) {
            const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
            return data[py * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane) + px];
        };
        // I420 halves the chroma planes both ways. In a 160x120 picture the spot is (40, 30) in
        // the Y plane and (20, 15) in U and V.
        sample.y = at(0, x, y);
        sample.u = at(1, x / 2, y / 2);
        sample.v = at(2, x / 2, y / 2);
    }
    gst_video_frame_unmap(&frame);
    return sample;
}

}  // namespace

struct MediaRoom::Impl : std::enable_shared_from_this<Impl> {
    Options options;
    // Guards the records that tests read. The accessors take it themselves and it is not
    // recursive, so it must be free when one of them is called.
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Separate from `mutex`, so a write that blocks on the socket does not stop tests from reading
    // the records. It also guards `connection`.
    std::mutex write_mutex;
    // Borrowed from the running serve() call and null outside it.
    WsConnection* connection = nullptr;
    std::vector<livekit::SignalRequest> requests;
    // Entry i is the arrival time of requests[i]; the two grow together under the lock.
    // `upgrade_times` goes with `upgrades`, and `decode_times` with `samples`, in the same way.
    std::vector<std::chrono::steady_clock::time_point> request_times;
    std::vector<WsUpgrade> upgrades;
    std::vector<std::chrono::steady_clock::time_point> upgrade_times;
    std::optional<WsClose> client_close;
    std::vector<std::chrono::steady_clock::time_point> decode_times;
    std::vector<MediaRoom::Sample> samples;
    std::vector<std::chrono::steady_clock::time_point> key_frame_times;
    std::vector<std::chrono::steady_clock::time_point> key_frame_request_times;
    int rtp_packets = 0;
    // Atomic because the RTCP callback reads it without taking `mutex`.
    std::atomic<unsigned> extra_round_trip_ms{0};
    int far_reports = 0;
    bool left = false;
    bool socket_ended = false;

    GstElement* publisher_pipeline = nullptr;
    GstElement* publisher_webrtc = nullptr;
    // Holds a reference of its own, taken once the receiving chain is built; request_key_frame
    // sends its event from here.
    GstElement* depay = nullptr;
    GstElement* subscriber_pipeline = nullptr;
    GstElement* subscriber_webrtc = nullptr;
    GstWebRTCDataChannel* channel = nullptr;
    std::unique_ptr<WsServer> server;

    // For state that lives in GStreamer and not in a field: nothing is stored, waiters are just
    // told to look again. A notification that falls between a waiter's check and its wait is made
    // up for by the timer in wait_until.
    void touch() {
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    }

    // Called from the reader, from webrtcbin's candidate callbacks and from tests. Holding the
    // lock through the write keeps two messages from mixing on the socket. Returns false when no
    // client is connected.
    bool write(const livekit::SignalResponse& response) {
        std::string bytes;
        response.SerializeToString(&bytes);
        std::lock_guard lock(write_mutex);
        if (!connection) return false;
        return connection->write(bytes);
    }

    void send_candidate(guint mline, const gchar* candidate, int32_t target) {
        lk_client::webrtc::IceCandidateInit init{candidate, std::to_string(mline), static_cast<uint16_t>(mline),
                                                 std::nullopt};
        livekit::SignalResponse response;
        response.mutable_trickle()->set_candidate_init(*lk_client::signaling::candidate_json(init));
        response.mutable_trickle()->set_target(target);
        write(response);
    }

    // The pipeline owns the returned element, so the pointer is good until stop_pipelines drops
    // that pipeline. The caller sets the pipeline playing, which leaves room to connect further
    // signals and add pads first.
    GstElement* make_webrtc(GstElement*& pipeline, int32_t target) {
        pipeline = gst_pipeline_new(nullptr);
        GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
        g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        gst_bin_add(GST_BIN(pipeline), webrtc);
        keep_on_loopback(webrtc);
        // The publisher's connection is the one that receives media here, so the jitter buffer
        // setting matters there.
        if (target == target_publisher) g_object_set(webrtc, "latency", options.jitter_latency_ms, nullptr);
        g_object_set_data(G_OBJECT(webrtc), "room", this);
        // A C callback cannot capture the target, so there is one captureless function for each.
        auto on_candidate = target == target_publisher
                                ? G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer self) {
                                      static_cast<Impl*>(self)->send_candidate(mline, candidate, target_publisher);
                                  })
                                : G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer self) {
                                      static_cast<Impl*>(self)->send_candidate(mline, candidate, target_subscriber);
                                  });
        g_signal_connect(webrtc, "on-ice-candidate", on_candidate, this);
        g_signal_connect(
            webrtc, "notify::connection-state",
            G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer self) { static_cast<Impl*>(self)->touch(); }), this);
        return webrtc;
    }

    // The published video: depayload, parse, decode, count.
    void on_publisher_pad(GstPad* pad) {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        // The queue gives decoding a thread of its own, so a slow decoder does not hold up
        // webrtcbin's receiving thread.
        GstElement* queue = gst_element_factory_make("queue", nullptr);
        GstElement* depayloader = gst_element_factory_make("rtph264depay", nullptr);
        GstElement* parse = gst_element_factory_make("h264parse", nullptr);
        // Takes the libav decoder where it is installed and OpenH264 otherwise.
        GstElement* decoder = gst_element_factory_make("avdec_h264", nullptr);
        if (!decoder) decoder = gst_element_factory_make("openh264dec", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // Without sync, frames are counted as soon as they are decoded instead of at their
        // presentation time. Without async, the sink does not hold back the state change until a
        // first frame arrives. The handoff signal is off by default.
        g_object_set(sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer* buffer, GstPad* pad, gpointer self) {
                             auto* room = static_cast<Impl*>(self);
                             // The picture is read before the lock is taken, so mapping a frame
                             // does not delay other threads.
                             const MediaRoom::Sample sample = sample_of(buffer, pad);
                             {
                                 std::lock_guard lock(room->mutex);
                                 room->decode_times.push_back(std::chrono::steady_clock::now());
                                 room->samples.push_back(sample);
                             }
                             room->changed.notify_all();
                         }),
                         this);
        // Key frames as the parser marks them, on their way to the decoder.
        GstPad* parsed = gst_element_get_static_pad(parse, "src");
        gst_pad_add_probe(
            parsed, GST_PAD_PROBE_TYPE_BUFFER,
            +[](GstPad*, GstPadProbeInfo* info, gpointer self) -> GstPadProbeReturn {
                auto* room = static_cast<Impl*>(self);
                GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                // GStreamer flags frames that depend on others as delta units, so a buffer without
                // the flag is a key frame.
                if (buffer != nullptr && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
                    std::lock_guard lock(room->mutex);
                    room->key_frame_times.push_back(std::chrono::steady_clock::now());
                }
                room->changed.notify_all();
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
        gst_object_unref(parsed);
        gst_bin_add_many(GST_BIN(publisher_pipeline), queue, depayloader, parse, decoder, sink, nullptr);
        gst_element_link_many(queue, depayloader, parse, decoder, sink, nullptr);
        // Elements added to a playing pipeline start out stopped. They are brought to its state
        // before the pad is linked below, so the first packet finds a running chain.
        for (GstElement* element : {queue, depayloader, parse, decoder, sink})
            gst_element_sync_state_with_parent(element);
        // Sits on webrtcbin's output, ahead of the depayloader, so packets count even if no frame
        // can be decoded from them.
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            +[](GstPad*, GstPadProbeInfo*, gpointer self) -> GstPadProbeReturn {
                auto* room = static_cast<Impl*>(self);
                {
                    std::lock_guard lock(room->mutex);
                    ++room->rtp_packets;
                }
                room->changed.notify_all();
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
        watch_key_frame_requests();
        GstPad* queue_sink = gst_element_get_static_pad(queue, "sink");
        gst_pad_link(pad, queue_sink);
        gst_object_unref(queue_sink);
        std::lock_guard lock(mutex);
        depay = GST_ELEMENT(gst_object_ref(depayloader));
    }

    // When the room's RTCP carrying a Picture Loss Indication leaves: the RTP session sends feedback on
    // a schedule of its own, which is the room's delay, not the publisher's.
    void watch_key_frame_requests() {
        // webrtcbin keeps its RTP handling in an inner bin of this name. The lookup returns a
        // reference, released below once the session is fetched.
        GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(publisher_webrtc), "rtpbin");
        if (!rtpbin) return;
        GObject* session = nullptr;
        // Session 0: with the max-bundle policy set in make_webrtc, the media share one transport
        // and so one session.
        g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
        gst_object_unref(rtpbin);
        if (!session) return;
        // Emitted before the packet goes out, which is why seem_far can still change it. Returning
        // FALSE leaves it to the session whether the packet may be suppressed.
        g_signal_connect(session, "on-sending-rtcp",
                         G_CALLBACK(+[](GObject*, GstBuffer* buffer, gboolean, gpointer self) -> gboolean {
                             auto* room = static_cast<Impl*>(self);
                             room->seem_far(buffer);
                             if (!carries_pli(buffer)) return FALSE;
                             {
                                 std::lock_guard lock(room->mutex);
                                 room->key_frame_request_times.push_back(std::chrono::steady_clock::now());
                             }
                             room->changed.notify_all();
                             return FALSE;
                         }),
                         this);
        g_object_unref(session);
    }

    // A room far away: each report block's "last sender report" is moved back by the extra round trip,
    // so the publisher reckons its round trip that much longer.
    void seem_far(GstBuffer* buffer) {
        // The publisher computes its round trip as arrival time minus "last sender report" minus
        // the delay the receiver reports. Moving the middle value back by some amount therefore
        // adds that amount to the result, without slowing any packet.
        const unsigned extra = extra_round_trip_ms.load();
        if (extra == 0) return;
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return;
        // The field counts in 1/65536 s, so 200 ms is 200 * 65536 / 1000 = 13107 units. The
        // product is 64-bit because 32 bits would overflow from 65536 ms on.
        const uint32_t shift = static_cast<uint32_t>(uint64_t{extra} * 65536 / 1000);
        int moved = 0;
        // One buffer can hold several RTCP packets back to back; this steps from header to header.
        for (size_t at = 0; at + 8 <= map.size;) {
            const uint8_t type = map.data[at + 1];
            // The length field counts 32-bit words less one: a field of 12 means 4 * 13 = 52
            // bytes, a sender report with one block. The result is at least 4, so the walk moves
            // forward even on a zero field.
            const size_t length = 4 * (static_cast<size_t>(map.data[at + 2] << 8 | map.data[at + 3]) + 1);
            // 200 is a sender report and 201 a receiver report; both end in the same 24-byte
            // report blocks.
            if (type == 200 || type == 201) {
                const size_t count = map.data[at] & 0x1f;
                // A sender report has 20 bytes of sender information after its 8-byte start, so
                // its blocks begin at 28 and not at 8.
                const size_t first = at + (type == 200 ? 28 : 8);
                const size_t end = std::min(at + length, map.size);
                // The count comes from the header, so a block is also checked to lie wholly within
                // the packet and the buffer.
                for (size_t block = 0; block < count && first + 24 * (block + 1) <= end; ++block) {
                    // Byte 16 of a block: in a sender report at the start of the buffer, the first
                    // block's field is at 28 + 16 = 44.
                    uint8_t* lsr = map.data + first + 24 * block + 16;
                    uint32_t value = uint32_t{lsr[0]} << 24 | uint32_t{lsr[1]} << 16 | uint32_t{lsr[2]} << 8 | lsr[3];
                    // Zero means that no sender report has arrived yet. It has to stay zero, or
                    // the publisher would take the shifted value for a real time.
                    if (value == 0) continue;
                    // Unsigned subtraction wraps at 32 bits, as this timestamp itself does.
                    value -= shift;
                    // Written back in network order, highest byte first.
                    for (int byte = 0; byte < 4; ++byte) lsr[byte] = static_cast<uint8_t>(value >> (24 - 8 * byte));
                    ++moved;
                }
            }
            at += length;
        }
        gst_buffer_unmap(buffer, &map);
        // Packets in which no block was changed do not count, so far_reports() going up means that
        // a lengthened round trip was put into a report.
        if (moved == 0) return;
        {
            std::lock_guard lock(mutex);
            ++far_reports;
        }
        changed.notify_all();
    }

    // Walks the compound packet as seem_far does. Type 206 is payload-specific feedback, and
    // format 1 within it is the Picture Loss Indication; other feedback formats share the type, so
    // both are compared.
    static bool carries_pli(GstBuffer* buffer) {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
        bool found = false;
        for (size_t at = 0; at + 4 <= map.size;) {
            const uint8_t format = map.data[at] & 0x1f;
            const uint8_t type = map.data[at + 1];
            if (type == 206 && format == 1) found = true;
            at += 4 * (static_cast<size_t>(map.data[at + 2] << 8 | map.data[at + 3]) + 1);
        }
        gst_buffer_unmap(buffer, &map);
        return found;
    }

    void answer_publisher(const std::string& sdp) {
        // Built at the first offer and kept, so a later offer renegotiates the same connection.
        // The pad handler is connected and the pipeline set playing before the description goes
        // in: webrtcbin refuses work while stopped, and pads follow from the negotiation.
        if (!publisher_webrtc) {
            publisher_webrtc = make_webrtc(publisher_pipeline, target_publisher);
            g_signal_connect(publisher_webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                                 static_cast<Impl*>(self)->on_publisher_pad(pad);
                             }),
                             this);
            gst_element_set_state(publisher_pipeline, GST_STATE_PLAYING);
        }
        GstWebRTCSessionDescription* offer = description_of(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        if (!offer) return;
        // The order is fixed by WebRTC: the offer must be in place before an answer can be made.
        // Setting the local description below starts gathering, whose candidates leave through
        // send_candidate.
        if (GstStructure* reply = call(publisher_webrtc, "set-remote-description", offer)) gst_structure_free(reply);
        gst_webrtc_session_description_free(offer);
        GstStructure* reply = call(publisher_webrtc, "create-answer", nullptr);
        if (!reply) return;
        // Stays null if the reply carries an error instead of an answer.
        GstWebRTCSessionDescription* answer = nullptr;
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        gst_structure_free(reply);
        if (!answer) return;
        if (GstStructure* done = call(publisher_webrtc, "set-local-description", answer)) gst_structure_free(done);
        livekit::SignalResponse response;
        response.mutable_answer()->set_type("answer");
        response.mutable_answer()->set_sdp(text_of(answer));
        gst_webrtc_session_description_free(answer);
        write(response);
    }

    // Another participant's video, as the room forwards it to the subscriber.
    void add_video_to_subscriber() {
        // Used twice, for the capsfilter and for the transceiver's codec preferences, so that what
        // is offered and what is sent agree, payload type 125 included.
        const std::string caps =
            "application/x-rtp,media=video,encoding-name=H264,payload=125,clock-rate=90000,"
            "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1";
        GError* error = nullptr;
        // The TRUE makes the bin expose its unlinked end as a pad named "src", fetched below.
        // config-interval=-1 repeats the H.264 parameter sets with each key frame, so a receiver
        // can start at whichever one it sees first.
        GstElement* source = gst_parse_bin_from_description(
            ("videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=15/1 ! openh264enc ! "
             "rtph264pay pt=125 config-interval=-1 ! capsfilter caps=\"" +
             caps + "\"")
                .c_str(),
            TRUE, &error);
        if (error) g_error_free(error);
        if (!source) return;
        gst_bin_add(GST_BIN(subscriber_pipeline), source);
        // Requesting the pad makes webrtcbin create the transceiver that is configured below.
        GstPad* sink = gst_element_request_pad_simple(subscriber_webrtc, "sink_%u");
        GstPad* src = gst_element_get_static_pad(source, "src");
        gst_pad_link(src, sink);
        gst_object_unref(src);
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            // The offer is made before the source's first caps arrive: the transceiver names its codec.
            GstCaps* preferences = gst_caps_from_string(caps.c_str());
            // Send-only: the room forwards video on this connection and expects none back.
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                         preferences, nullptr);
            gst_caps_unref(preferences);
            gst_object_unref(transceiver);
        }
        gst_object_unref(sink);
    }

    // Here the room is the offering side. The video and the data channel are added before
    // create-offer, because the offer describes just what exists at that moment; the pipeline has
    // to be running before the channel can be made.
    void offer_to_subscriber() {
        subscriber_webrtc = make_webrtc(subscriber_pipeline, target_subscriber);
        if (options.video_to_subscriber) add_video_to_subscriber();
        gst_element_set_state(subscriber_pipeline, GST_STATE_PLAYING);
        g_signal_emit_by_name(subscriber_webrtc, "create-data-channel", "_reliable", nullptr, &channel);
        if (channel)
            g_signal_connect(
                channel, "notify::ready-state",
                G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) { static_cast<Impl*>(self)->touch(); }), this);
        GstStructure* reply = call(subscriber_webrtc, "create-offer", nullptr);
        if (!reply) return;
        GstWebRTCSessionDescription* offer = nullptr;
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        gst_structure_free(reply);
        if (!offer) return;
        if (GstStructure* done = call(subscriber_webrtc, "set-local-description", offer)) gst_structure_free(done);
        livekit::SignalResponse response;
        response.mutable_offer()->set_type("offer");
        response.mutable_offer()->set_sdp(text_of(offer));
        gst_webrtc_session_description_free(offer);
        write(response);
    }

    void apply_answer(const std::string& sdp) {
        // An answer without a subscriber connection, as when the option is off, is ignored.
        if (!subscriber_webrtc) return;
        GstWebRTCSessionDescription* answer = description_of(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        if (!answer) return;
        if (GstStructure* reply = call(subscriber_webrtc, "set-remote-description", answer)) gst_structure_free(reply);
        gst_webrtc_session_description_free(answer);
    }

    void apply_trickle(const livekit::TrickleRequest& trickle) {
        auto candidate = lk_client::signaling::read_candidate_json(trickle.candidate_init());
        if (!candidate) return;
        // The client's target picks the connection. One that has not been built yet, such as the
        // publisher's before the first offer, takes no candidate.
        GstElement* webrtc = trickle.target() == target_publisher ? publisher_webrtc : subscriber_webrtc;
        if (!webrtc) return;
        g_signal_emit_by_name(webrtc, "add-ice-candidate", guint(candidate->sdp_mline_index.value_or(0)),
                              candidate->candidate.c_str());
    }

    void announce_track(const livekit::AddTrackRequest& add) {
        livekit::SignalResponse update;
        auto* self = update.mutable_update()->add_participants();
        self->set_sid("PA_self");
        self->set_identity("sharer");
        auto* track = self->add_tracks();
        // Derived from the client's own id, so a test can foretell it: cid "cam" gives "TR_cam".
        track->set_sid("TR_" + add.cid());
        track->set_type(add.type());
        write(update);
        livekit::SignalResponse speakers;
        auto* speaker = speakers.mutable_speakers_changed()->add_speakers();
        speaker->set_sid("PA_other");
        speaker->set_active(true);
        write(speakers);
    }

    // Runs for the whole life of one connection. Requests are handled in turn on this thread, so a
    // negotiation step finishes before the next message is read.
    void serve(const WsUpgrade& upgrade, WsConnection& socket) {
        // Taken before the hook runs, so a slow on_upgrade does not shift the recorded time.
        const auto opened = std::chrono::steady_clock::now();
        if (options.on_upgrade) options.on_upgrade();
        {
            // Set before the upgrade is recorded, so a test that waits for the upgrade can send at
            // once.
            std::lock_guard lock(write_mutex);
            connection = &socket;
        }
        {
            std::lock_guard lock(mutex);
            upgrades.push_back(upgrade);
            upgrade_times.push_back(opened);
        }
        changed.notify_all();
        livekit::SignalResponse join;
        auto* other = join.mutable_join()->add_other_participants();
        other->set_sid("PA_other");
        other->set_identity("viewer");
        join.mutable_join()->set_ping_interval(1);  // read by nobody: the client pings at its own period
        write(join);
        if (options.offer_to_subscriber) offer_to_subscriber();

        while (auto message = socket.read()) {
            livekit::SignalRequest request;
            // Messages that do not parse are skipped and do not appear in requests().
            if (!request.ParseFromString(*message)) continue;
            {
                std::lock_guard lock(mutex);
                // Recorded before it is handled: a waiter may see the request while its answer is
                // still being made, and sees it too when the options leave it unanswered.
                requests.push_back(request);
                request_times.push_back(std::chrono::steady_clock::now());
            }
            changed.notify_all();
            switch (request.message_case()) {
                case livekit::SignalRequest::kOffer:
                    if (options.answer_publisher) answer_publisher(request.offer().sdp());
                    break;
                case livekit::SignalRequest::kAnswer: apply_answer(request.answer().sdp()); break;
                case livekit::SignalRequest::kTrickle: apply_trickle(request.trickle()); break;
                case livekit::SignalRequest::kAddTrack: announce_track(request.add_track()); break;
                case livekit::SignalRequest::kPing:
                    if (options.answer_pings) {
                        livekit::SignalResponse pong;
                        pong.set_pong(request.ping());
                        write(pong);
                    }
                    break;
                case livekit::SignalRequest::kLeave: {
                    std::lock_guard lock(mutex);
                    left = true;
                    break;
                }
                default: break;
            }
            // After its leave the client sends its Close: the room reads on until that comes (a room that
            // closed first would have the client's socket answer the room's Close with one of its own).
        }
        {
            // Closing and clearing under the write lock means that no other thread can be writing
            // then. Later writes find null and return false instead of touching a socket that is
            // gone.
            std::lock_guard lock(write_mutex);
            socket.close();
            connection = nullptr;
        }
        {
            std::lock_guard lock(mutex);
            // Stored together with `socket_ended`, so once that reads true the client's Close, if
            // there was one, can be read as well.
            client_close = socket.peer_close();
            socket_ended = true;
        }
        changed.notify_all();
    }

    // Going to the NULL state stops the streaming threads, so their callbacks no longer enter this
    // object; after that the references can go. The pointers are cleared, which makes a second
    // call harmless.
    void stop_pipelines() {
        for (GstElement** pipeline : {&publisher_pipeline, &subscriber_pipeline}) {
            if (!*pipeline) continue;
            gst_element_set_state(*pipeline, GST_STATE_NULL);
            gst_object_unref(*pipeline);
            *pipeline = nullptr;
        }
        if (depay) gst_object_unref(depay);
        if (channel) g_object_unref(channel);
        depay = nullptr;
        channel = nullptr;
    }
};

MediaRoom::MediaRoom() : MediaRoom(Options{}) {}

MediaRoom::MediaRoom(Options options) : m_impl(std::make_shared<Impl>()) {
    // Needed before the first element is made; repeated calls in one process do nothing.
    gst_init(nullptr, nullptr);
    // Set before the server exists, because its reader uses the options without a lock.
    m_impl->options = options;
    // A plain pointer, as Impl owns the server: a shared one in the handler would keep both alive
    // for good. The destructor stops the server before Impl goes.
    Impl* impl = m_impl.get();
    m_impl->server = std::make_unique<WsServer>(
        [](const WsUpgrade&) { return 101; },
        [impl](const WsUpgrade& upgrade, WsConnection& socket) { impl->serve(upgrade, socket); });
}

MediaRoom::~MediaRoom() {
    // First, because serve() creates and uses the pipelines that the next line takes down.
    m_impl->server->stop();
    m_impl->stop_pipelines();
}

std::string MediaRoom::url(const std::string& token) const {
    // The token goes in unescaped, so it must already be fit for a query.
    return m_impl->server->url("/rtc?access_token=" + token + "&auto_subscribe=0");
}

WsServer& MediaRoom::server() { return *m_impl->server; }

std::vector<livekit::SignalRequest> MediaRoom::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::vector<std::chrono::steady_clock::time_point> MediaRoom::request_times() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->request_times;
}

std::vector<std::chrono::steady_clock::time_point> MediaRoom::upgrade_times() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->upgrade_times;
}

std::optional<WsClose> MediaRoom::client_close() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->client_close;
}

std::vector<WsUpgrade> MediaRoom::upgrades() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->upgrades;
}

bool MediaRoom::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // The condition runs at once, then after a notification or at most 100 ms later, and one last
    // time at the deadline. With a limit of 250 ms and no notifications that is at about 0, 100,
    // 200 and 250 ms. A condition that turns true just as time runs out still counts.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_impl->mutex);
    for (;;) {
        lock.unlock();
        bool done = condition();
        lock.lock();
        if (done) return true;
        // Some changes (webrtcbin's states) come without a notification: look again now and then.
        if (m_impl->changed.wait_until(
                lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            // The condition reads the room under its own lock.
            lock.unlock();
            return condition();
        }
    }
}

int MediaRoom::rtp_packets() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->rtp_packets;
}

// Converts 0xRRGGBB to limited-range BT.601 and compares each component within 10, which leaves
// room for coding loss. Red, 0xff0000, gives y = 16 + 65.5 + 0.5 = 82, u = 90 and v = 240, so a
// sampled y from 72 to 92 passes.
bool MediaRoom::shows(const Sample& sample, unsigned long rgb) {
    const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    const int y = static_cast<int>(16 + 0.257 * r + 0.504 * g + 0.098 * b + 0.5);
    const int u = static_cast<int>(128 - 0.148 * r - 0.291 * g + 0.439 * b + 0.5);
    const int v = static_cast<int>(128 + 0.439 * r - 0.368 * g - 0.071 * b + 0.5);
    return std::abs(sample.y - y) <= 10 && std::abs(sample.u - u) <= 10 && std::abs(sample.v - v) <= 10;
}

std::vector<MediaRoom::Sample> MediaRoom::samples() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->samples;
}

std::vector<std::chrono::steady_clock::time_point> MediaRoom::key_frame_request_times() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->key_frame_request_times;
}

std::vector<std::chrono::steady_clock::time_point> MediaRoom::key_frame_times() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->key_frame_times;
}

int MediaRoom::decoded_frames() const {
    std::lock_guard lock(m_impl->mutex);
    return static_cast<int>(m_impl->decode_times.size());
}

std::vector<std::chrono::steady_clock::time_point> MediaRoom::decode_times() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->decode_times;
}

bool MediaRoom::publisher_connected() const {
    // No connection exists before the first offer. The state is read from webrtcbin itself, and
    // its change notification wakes waiters through touch().
    if (!m_impl->publisher_webrtc) return false;
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(m_impl->publisher_webrtc, "connection-state", &state, nullptr);
    return state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
}

bool MediaRoom::left() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->left;
}

bool MediaRoom::socket_ended() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->socket_ended;
}

// The result of the write is dropped: without a connected client the message is lost silently, so
// wait for the upgrade first.
void MediaRoom::send(const livekit::SignalResponse& response) { m_impl->write(response); }

void MediaRoom::request_key_frame() {
    GstElement* depay = nullptr;
    {
        std::lock_guard lock(m_impl->mutex);
        // Takes a reference under the lock, so the element stays valid after the lock is released.
        // Before video has arrived there is none and the call does nothing.
        if (m_impl->depay) depay = GST_ELEMENT(gst_object_ref(m_impl->depay));
    }
    if (!depay) return;
    GstPad* sink = gst_element_get_static_pad(depay, "sink");
    // Pushed from a sink pad, the event travels upstream to webrtcbin, whose RTP session turns it
    // into feedback to the publisher. With the all-headers flag FALSE that is a Picture Loss
    // Indication, the kind carries_pli looks for.
    gst_pad_push_event(sink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
    gst_object_unref(sink);
    gst_object_unref(depay);
}

void MediaRoom::seem_far(std::chrono::milliseconds extra_round_trip) {
    // Applies from the next outgoing RTCP packet on; zero turns it off. The value must not be
    // negative, as it is stored unsigned.
    m_impl->extra_round_trip_ms.store(static_cast<unsigned>(extra_round_trip.count()));
}

int MediaRoom::far_reports() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->far_reports;
}

bool MediaRoom::send_data(const std::string& payload) {
    // Null unless the room made an offer to the subscriber. The wait below covers the time the
    // channel needs to open.
    GstWebRTCDataChannel* channel = m_impl->channel;
    if (!channel) return false;
    bool open = wait_until([channel] {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel, "ready-state", &state, nullptr);
        return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    });
    if (!open) return false;
    GBytes* bytes = g_bytes_new(payload.data(), payload.size());
    g_signal_emit_by_name(channel, "send-data", bytes);
    g_bytes_unref(bytes);
    // True means that the message was handed to an open channel, not that the client has received
    // it.
    return true;
}

void MediaRoom::close_socket() {
    // Beast's blocking reads allow no Close from another thread: the connection is shut down instead,
    // which wakes the room's reader; the client sees its socket end.
    std::lock_guard lock(m_impl->write_mutex);
    if (m_impl->connection) m_impl->connection->drop();
}

}  // namespace test_support
