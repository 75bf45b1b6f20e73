// The room client's WebRTC stack on GStreamer's webrtcbin: each peer connection is a fresh pipeline
// holding one webrtcbin, an appsrc per local track and a fakesink per remote track. GStreamer calls back
// on its streaming threads; results reach the awaiting task through its executor. The pipelines' buses
// are served by one GLib main context on a thread of its own ("lk-gst"), never the GTK main thread.

#include "lk-client/webrtc.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <pthread.h>

#include "base/runtime.hpp"
#include "lk-client/room_client.hpp"
#include "lk-client/sync.hpp"
#include "platform/failures.hpp"

namespace lk_client::webrtc {
namespace {

namespace asio = boost::asio;

// ---- The GStreamer run time: initialised once, its bus context served by one thread.

struct GstRuntime {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;

    GstRuntime() {
        gst_init(nullptr, nullptr);
        // The first webrtcbin loads its plugin and the libraries under it (ICE, DTLS, SRTP, SCTP): a tenth
        // of a second or more, taken here rather than by the first connection.
        if (GstElement* first = gst_element_factory_make("webrtcbin", nullptr)) {
            gst_object_ref_sink(first);
            gst_object_unref(first);
        }
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
        // Detached: it runs the loop of a context and a runtime that are never freed, and the pipelines it
        // serves hold their own references; a share still being taken down at the exit may need it to the end.
        std::thread([this] {
            pthread_setname_np(pthread_self(), "lk-gst");
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
        }).detach();
    }
};

GstRuntime& gst_runtime() {
    // Never destroyed: its thread serves pipelines until the process ends.
    static GstRuntime* instance = new GstRuntime;
    return *instance;
}

// The run time's loading: whether a thread began it, whether it ended, and the tasks waiting for its end.
struct Loading {
    std::mutex mutex;
    bool started = false;
    bool done = false;
    std::vector<std::function<void()>> waiters;
};

Loading& loading() {
    // Never destroyed: a loading thread may end after the process began to leave.
    static Loading* instance = new Loading;
    return *instance;
}

// Awaits a result that a GStreamer callback delivers exactly once, on any thread. Not a coroutine: g++ 12
// destroys a temporary argument of a coroutine twice, and these callables own references.
template <typename T, typename Start>
auto await_callback(Start start) {
    auto init = [start = std::move(start)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler, runtime::io().get_executor());
        auto holder = std::make_shared<decltype(handler)>(std::move(handler));
        auto done = std::make_shared<std::atomic<bool>>(false);
        start(std::function<void(T)>([holder, done, executor](T value) {
            if (done->exchange(true)) return;
            asio::post(executor,
                       [holder, value = std::move(value)]() mutable { std::move (*holder)(std::move(value)); });
        }));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(std::move(init), asio::use_awaitable);
}

// A GstPromise whose reply (or its loss) reaches `done` once.
struct PromiseCall {
    std::function<void(const GstStructure*, std::string)> done;
    std::atomic<bool> called{false};
    void finish(const GstStructure* reply, std::string error) {
        if (called.exchange(true)) return;
        done(reply, std::move(error));
    }
};

GstPromise* make_promise(std::function<void(const GstStructure*, std::string)> done) {
    auto* call = new PromiseCall{std::move(done)};
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto* call = static_cast<PromiseCall*>(data);
            if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
                call->finish(nullptr, "interrupted");
                return;
            }
            const GstStructure* reply = gst_promise_get_reply(promise);
            if (reply && gst_structure_has_field(reply, "error")) {
                GError* error = nullptr;
                gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
                std::string text = error ? error->message : "failed";
                if (error) g_error_free(error);
                call->finish(nullptr, text);
                return;
            }
            call->finish(reply, {});
        },
        call,
        [](gpointer data) {
            auto* call = static_cast<PromiseCall*>(data);
            call->finish(nullptr, "dropped");
            delete call;
        });
}

std::string sdp_text(GstWebRTCSessionDescription* description) {
    gchar* text = gst_sdp_message_as_text(description->sdp);
    std::string out(text ? text : "");
    g_free(text);
    return out;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The RTP caps of one codec of the API: encoding, payload type, fmtp parameters, feedback and header
// extensions, as webrtcbin reads them from a transceiver.
GstStructure* codec_structure(const ApiConfig& api, const CodecEntry& entry) {
    const RtpCodecCapability& codec = entry.capability;
    std::string media = entry.kind == MediaKind::Audio ? "audio" : "video";
    std::string name = codec.mime_type.substr(codec.mime_type.find('/') + 1);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, media.c_str(), "encoding-name",
                                        G_TYPE_STRING, name.c_str(), "payload", G_TYPE_INT, int(entry.payload_type),
                                        "clock-rate", G_TYPE_INT, int(codec.clock_rate), nullptr);
    if (codec.channels)
        gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(codec.channels).c_str(), nullptr);
    std::string_view fmtp = codec.sdp_fmtp_line;
    while (!fmtp.empty()) {
        size_t end = fmtp.find(';');
        std::string_view pair = fmtp.substr(0, end);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos)
            gst_structure_set(s, std::string(pair.substr(0, eq)).c_str(), G_TYPE_STRING,
                              std::string(pair.substr(eq + 1)).c_str(), nullptr);
        if (end == std::string_view::npos) break;
        fmtp.remove_prefix(end + 1);
    }
    for (const RtcpFeedback& feedback : codec.rtcp_feedback) {
        std::string field = "rtcp-fb-" + feedback.type + (feedback.parameter.empty() ? "" : "-" + feedback.parameter);
        gst_structure_set(s, field.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    int id = 1;
    for (const HeaderExtension& extension : api.header_extensions) {
        bool applies = entry.kind == MediaKind::Audio ? extension.audio : extension.video;
        if (applies)
            gst_structure_set(s, ("extmap-" + std::to_string(id)).c_str(), G_TYPE_STRING, extension.uri.c_str(),
                              nullptr);
        ++id;
    }
    return s;
}

// What a transceiver that a remote offer made will accept: the API's codecs of its kind with their
// feedback. Payload types and extension ids are the offer's to choose, so they are left open: a field
// that one side lacks never stops the match.
GstCaps* receive_caps(const ApiConfig& api, MediaKind kind) {
    GstCaps* caps = gst_caps_new_empty();
    for (const CodecEntry& entry : api.codecs) {
        if (entry.kind != kind || lower(entry.capability.mime_type) == "video/ulpfec") continue;
        GstStructure* structure = codec_structure(api, entry);
        gst_structure_remove_field(structure, "payload");
        gst_structure_filter_and_map_in_place(
            structure,
            [](GQuark field, GValue*, gpointer) -> gboolean {
                return !g_str_has_prefix(g_quark_to_string(field), "extmap-");
            },
            nullptr);
        gst_caps_append_structure(caps, structure);
    }
    return caps;
}

bool has_stage(const ApiConfig& api, Stage stage) { return std::ranges::find(api.stages, stage) != api.stages.end(); }

// A room matches a track of the offer to its add-track request by the section's "a=msid:<stream id> <track
// id>". webrtcbin writes an msid only inside an "a=ssrc" line, only once the track's caps have reached it,
// and with its transceiver's object name as the track id: the offer's sending sections get their tracks'
// ids here, in the order the tracks were added (a fresh connection's offer lists its transceivers in the
// order their pads were requested).
std::string with_track_ids(const std::string& sdp, const std::vector<std::pair<std::string, std::string>>& ids) {
    if (ids.empty()) return sdp;
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
        if (message) gst_sdp_message_free(message);
        return sdp;
    }
    size_t next = 0;
    for (guint index = 0; index < gst_sdp_message_medias_len(message) && next < ids.size(); ++index) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, index));
        const std::string_view kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
        if (kind != "audio" && kind != "video") continue;
        bool sends = false;
        for (guint at = 0; at < gst_sdp_media_attributes_len(media); ++at) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, at);
            const std::string_view key = attribute->key ? attribute->key : "";
            sends = sends || key == "sendonly" || key == "sendrecv";
        }
        if (!sends) continue;
        const std::string msid = ids[next].first + " " + ids[next].second;
        ++next;
        for (guint at = gst_sdp_media_attributes_len(media); at-- > 0;) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, at);
            const std::string_view key = attribute->key ? attribute->key : "";
            const std::string_view value = attribute->value ? attribute->value : "";
            if (key == "msid") {
                gst_sdp_media_remove_attribute(media, at);
            } else if (key == "ssrc" && value.find(" msid:") != std::string_view::npos) {
                GstSDPAttribute named;
                const std::string line = std::string(value.substr(0, value.find(' '))) + " msid:" + msid;
                gst_sdp_attribute_set(&named, "ssrc", line.c_str());
                gst_sdp_media_replace_attribute(media, at, &named);
            }
        }
        gst_sdp_media_add_attribute(media, "msid", msid.c_str());
    }
    gchar* text = gst_sdp_message_as_text(message);
    std::string out(text ? text : sdp.c_str());
    g_free(text);
    gst_sdp_message_free(message);
    return out;
}

// ---- Data channels

class GstDataChannel final : public DataChannel {
public:
    explicit GstDataChannel(GstWebRTCDataChannel* channel) : m_channel(channel) {
        g_signal_connect(m_channel, "on-message-data",
                         G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer self) {
                             gsize size = 0;
                             auto* data = static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
                             static_cast<GstDataChannel*>(self)->deliver(std::string_view(data ? data : "", size));
                         }),
                         this);
        g_signal_connect(
            m_channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer self) {
                static_cast<GstDataChannel*>(self)->deliver(text ? std::string_view(text) : std::string_view());
            }),
            this);
    }
    ~GstDataChannel() override {
        g_signal_handlers_disconnect_by_data(m_channel, this);
        g_object_unref(m_channel);
    }
    std::string label() const override {
        gchar* label = nullptr;
        g_object_get(m_channel, "label", &label, nullptr);
        std::string out(label ? label : "");
        g_free(label);
        return out;
    }
    void on_message(std::function<void(std::string_view)> handler) override {
        std::lock_guard lock(m_mutex);
        m_handler = std::make_shared<std::function<void(std::string_view)>>(std::move(handler));
    }

private:
    void deliver(std::string_view payload) {
        std::shared_ptr<std::function<void(std::string_view)>> handler;
        {
            std::lock_guard lock(m_mutex);
            handler = m_handler;
        }
        if (!handler) return;
        try {
            (*handler)(payload);
        } catch (...) {
            // A handler's failure stays on this message.
            platform::failures::report_current("room: a data message's handler failed");
        }
    }

    GstWebRTCDataChannel* m_channel;
    std::mutex m_mutex;
    std::shared_ptr<std::function<void(std::string_view)>> m_handler;
};

// ---- Local tracks and their senders

using Batches = sync::Queue<std::vector<RtcpPacket>>;

class GstLocalTrack final : public LocalTrack {
public:
    GstLocalTrack(RtpCodecCapability codec, std::string id, std::string stream_id)
        : m_codec(std::move(codec)), m_id(std::move(id)), m_stream_id(std::move(stream_id)) {
        std::random_device device;
        m_ssrc = std::uniform_int_distribution<uint32_t>(1, 0xFFFFFFFEu)(device);
    }
    ~GstLocalTrack() override { unbind(); }

    const std::string& id() const override { return m_id; }
    const std::string& stream_id() const override { return m_stream_id; }
    const RtpCodecCapability& codec() const { return m_codec; }
    uint32_t ssrc() const { return m_ssrc; }

    std::expected<void, std::string> write_rtp(std::span<const uint8_t> packet) override {
        if (packet.size() < 12) return std::unexpected(std::string("short rtp packet"));
        GstElement* source = nullptr;
        uint8_t payload_type = 0;
        {
            std::lock_guard lock(m_mutex);
            if (!m_source) return {};
            source = GST_ELEMENT(gst_object_ref(m_source));
            payload_type = m_payload_type;
        }
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        std::memcpy(map.data, packet.data(), packet.size());
        // The connection's payload type and the track's own SSRC, as a binding of the track would write.
        map.data[1] = static_cast<uint8_t>((map.data[1] & 0x80) | (payload_type & 0x7F));
        map.data[8] = static_cast<uint8_t>(m_ssrc >> 24);
        map.data[9] = static_cast<uint8_t>(m_ssrc >> 16);
        map.data[10] = static_cast<uint8_t>(m_ssrc >> 8);
        map.data[11] = static_cast<uint8_t>(m_ssrc);
        gst_buffer_unmap(buffer, &map);
        GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
        gst_object_unref(source);
        if (flow != GST_FLOW_OK && flow != GST_FLOW_FLUSHING)
            return std::unexpected(std::string(gst_flow_get_name(flow)));
        return {};
    }

    void bind(GstElement* source, uint8_t payload_type) {
        std::lock_guard lock(m_mutex);
        if (m_source) gst_object_unref(m_source);
        m_source = GST_ELEMENT(gst_object_ref(source));
        m_payload_type = payload_type;
    }
    void unbind() {
        std::lock_guard lock(m_mutex);
        if (m_source) gst_object_unref(m_source);
        m_source = nullptr;
    }

private:
    RtpCodecCapability m_codec;
    std::string m_id;
    std::string m_stream_id;
    uint32_t m_ssrc = 0;
    std::mutex m_mutex;
    GstElement* m_source = nullptr;
    uint8_t m_payload_type = 0;
};

class GstRtpSender final : public RtpSender {
public:
    GstRtpSender(Batches::Receiver batches) : m_batches(std::move(batches)) {}
    asio::awaitable<std::expected<std::vector<RtcpPacket>, std::string>> read_rtcp() override {
        auto batch = co_await m_batches.receive();
        if (!batch) co_return std::unexpected(std::string("sender stopped"));
        co_return std::move(*batch);
    }

private:
    Batches::Receiver m_batches;
};

// ---- Peer connections

std::atomic<int> open_count{0};

ConnectionState state_of(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return ConnectionState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return ConnectionState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return ConnectionState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return ConnectionState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return ConnectionState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return ConnectionState::Closed;
    }
    return ConnectionState::New;
}

// The hooks live in a block of their own that the GStreamer callbacks reach by pointer; it outlives
// every callback because the pipeline is stopped and the handlers disconnected before it goes.
struct Hooks {
    std::mutex mutex;
    std::shared_ptr<std::function<void(std::optional<LocalCandidate>)>> ice;
    std::shared_ptr<std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)>> track;
    std::shared_ptr<std::function<void(std::shared_ptr<DataChannel>)>> data_channel;
    GstElement* pipeline = nullptr;
    ApiConfig api;
    // Channels the remote side opened live as long as the connection, with their message handlers.
    std::vector<std::shared_ptr<DataChannel>> remote_channels;
    // Each sending track's SSRC and where the room's key-frame requests about it go.
    std::vector<std::pair<uint32_t, std::shared_ptr<Batches::Sender>>> key_frame_listeners;
    // The RTP sessions whose feedback is watched (a reference each, dropped at the connection's end).
    std::vector<GObject*> sessions;

    template <typename F>
    std::shared_ptr<F> get(std::shared_ptr<F> Hooks::*member) {
        std::lock_guard lock(mutex);
        return this->*member;
    }
};

class GstPeerConnection final : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
public:
    GstPeerConnection(const ApiConfig& api, const Configuration& configuration) {
        gst_runtime();
        m_hooks = std::make_unique<Hooks>();
        m_hooks->api = api;
        m_pipeline = gst_pipeline_new(nullptr);
        m_hooks->pipeline = m_pipeline;
        m_webrtc = gst_element_factory_make("webrtcbin", nullptr);
        if (!m_pipeline || !m_webrtc) {
            m_failed = "webrtcbin is missing";
            return;
        }
        gst_bin_add(GST_BIN(m_pipeline), m_webrtc);
        // One transport for every section, as a browser bundles towards a media server.
        g_object_set(m_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        configure_ice(configuration);

        g_signal_connect(m_webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate_cb), m_hooks.get());
        g_signal_connect(m_webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_cb), m_hooks.get());
        g_signal_connect(m_webrtc, "pad-added", G_CALLBACK(on_pad_added_cb), m_hooks.get());
        g_signal_connect(m_webrtc, "on-data-channel", G_CALLBACK(on_data_channel_cb), m_hooks.get());
        g_signal_connect(m_webrtc, "on-new-transceiver", G_CALLBACK(on_new_transceiver_cb), m_hooks.get());
        if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(m_webrtc), "rtpbin")) {
            g_signal_connect(rtpbin, "on-new-sender-ssrc", G_CALLBACK(on_new_sender_ssrc_cb), m_hooks.get());
            gst_object_unref(rtpbin);
        }

        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
        // Messages are drained so the bus never grows; the connection's state is read from webrtcbin.
        m_bus_source = gst_bus_create_watch(bus);
        g_source_set_callback(m_bus_source,
                              G_SOURCE_FUNC(+[](GstBus*, GstMessage*, gpointer) -> gboolean { return TRUE; }), nullptr,
                              nullptr);
        g_source_attach(m_bus_source, gst_runtime().context);
        gst_object_unref(bus);

        if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            m_failed = "the pipeline does not start";
        m_counted = true;
        ++open_count;
    }

    ~GstPeerConnection() override {
        shut();
        if (m_bus_source) {
            g_source_destroy(m_bus_source);
            g_source_unref(m_bus_source);
        }
        if (m_pipeline) gst_object_unref(m_pipeline);
    }

    const std::string& failed() const { return m_failed; }

    // Stops the pipeline here and now: its streaming threads and webrtcbin's own have ended on return.
    void close_now() { shut(); }

    void on_ice_candidate(std::function<void(std::optional<LocalCandidate>)> hook) override {
        std::lock_guard lock(m_hooks->mutex);
        m_hooks->ice = std::make_shared<std::function<void(std::optional<LocalCandidate>)>>(std::move(hook));
    }
    void on_track(std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)> hook) override {
        std::lock_guard lock(m_hooks->mutex);
        m_hooks->track =
            std::make_shared<std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)>>(
                std::move(hook));
    }
    void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> hook) override {
        std::lock_guard lock(m_hooks->mutex);
        m_hooks->data_channel = std::make_shared<std::function<void(std::shared_ptr<DataChannel>)>>(std::move(hook));
    }

    std::expected<std::shared_ptr<DataChannel>, std::string> create_data_channel(const std::string& label) override {
        if (is_closed()) return std::unexpected(std::string("connection closed"));
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(m_webrtc, "create-data-channel", label.c_str(), nullptr, &channel);
        if (!channel) return std::unexpected(std::string("data channel not created"));
        return std::make_shared<GstDataChannel>(channel);
    }

    std::expected<std::shared_ptr<RtpSender>, std::string> add_track(std::shared_ptr<LocalTrack> track) override {
        if (is_closed()) return std::unexpected(std::string("connection closed"));
        auto local = std::dynamic_pointer_cast<GstLocalTrack>(track);
        if (!local) return std::unexpected(std::string("not a local track of this stack"));
        const CodecEntry* entry = m_hooks->api.find(local->codec());
        if (!entry) return std::unexpected(std::string("codec not registered"));

        GstCaps* caps = gst_caps_new_full(codec_structure(m_hooks->api, *entry), nullptr);
        GstCaps* source_caps = gst_caps_copy(caps);
        gst_caps_set_simple(source_caps, "ssrc", G_TYPE_UINT, local->ssrc(), nullptr);

        GstElement* source = gst_element_factory_make("appsrc", nullptr);
        g_object_set(source, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "caps", source_caps,
                     // A live track never waits for a slow network: old packets go first.
                     "max-bytes", guint64(8 * 1024 * 1024), "leaky-type", 2 /* downstream */, nullptr);
        gst_caps_unref(source_caps);
        gst_bin_add(GST_BIN(m_pipeline), source);
        GstPad* sink = gst_element_request_pad_simple(m_webrtc, "sink_%u");
        // webrtcbin's own msid (in its "a=ssrc" lines) names the track's stream too.
        if (sink && g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
            g_object_set(sink, "msid", local->stream_id().c_str(), nullptr);
        GstPad* source_pad = gst_element_get_static_pad(source, "src");
        bool linked = sink && gst_pad_link(source_pad, sink) == GST_PAD_LINK_OK;
        if (!linked) {
            gst_object_unref(source_pad);
            if (sink) gst_object_unref(sink);
            gst_caps_unref(caps);
            return std::unexpected(std::string("track not linked"));
        }
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                         caps, nullptr);
            if (has_stage(m_hooks->api, Stage::NackResponder)) g_object_set(transceiver, "do-nack", TRUE, nullptr);
            gst_object_unref(transceiver);
        }
        gst_caps_unref(caps);
        gst_object_unref(sink);

        auto [batches_sender, batches] = Batches::make();
        auto sender_state = std::make_shared<Batches::Sender>(std::move(batches_sender));
        {
            std::lock_guard lock(m_hooks->mutex);
            m_hooks->key_frame_listeners.emplace_back(local->ssrc(), sender_state);
        }
        gst_object_unref(source_pad);
        gst_element_sync_state_with_parent(source);
        local->bind(source, entry->payload_type);
        {
            std::lock_guard lock(m_mutex);
            m_senders.push_back(sender_state);
            m_tracks.push_back(local);
        }
        return std::make_shared<GstRtpSender>(std::move(batches));
    }

    asio::awaitable<std::expected<std::string, std::string>> create_offer() override {
        auto offer = co_await create("create-offer", "offer");
        if (!offer) co_return offer;
        std::vector<std::pair<std::string, std::string>> ids;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& track : m_tracks) ids.emplace_back(track->stream_id(), track->id());
        }
        co_return with_track_ids(*offer, ids);
    }
    asio::awaitable<std::expected<std::string, std::string>> create_answer() override {
        co_return co_await create("create-answer", "answer");
    }
    asio::awaitable<std::expected<void, std::string>> set_local_description(std::string type,
                                                                            std::string sdp) override {
        co_return co_await set_description("set-local-description", type, sdp);
    }
    asio::awaitable<std::expected<void, std::string>> set_remote_description(std::string type,
                                                                             std::string sdp) override {
        co_return co_await set_description("set-remote-description", type, sdp);
    }

    asio::awaitable<std::expected<void, std::string>> add_ice_candidate(IceCandidateInit candidate) override {
        if (is_closed()) co_return std::unexpected(std::string("connection closed"));
        // webrtcbin applies candidates in its own time and reports no outcome.
        g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(candidate.sdp_mline_index.value_or(0)),
                              candidate.candidate.c_str());
        co_return std::expected<void, std::string>{};
    }

    ConnectionState connection_state() const override {
        if (is_closed()) return ConnectionState::Closed;
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(m_webrtc, "connection-state", &state, nullptr);
        return state_of(state);
    }

    asio::awaitable<std::expected<void, std::string>> close() override {
        // Stopping a pipeline waits for its streaming threads: done on the blocking pool.
        auto start = [self = shared_from_this()](std::function<void(int)> done) {
            runtime::post_blocking([self, done] {
                self->shut();
                done(0);
            });
        };
        auto operation = await_callback<int>(std::move(start));
        co_await std::move(operation);
        co_return std::expected<void, std::string>{};
    }

private:
    bool is_closed() const { return m_closed.load() || !m_failed.empty(); }

    void configure_ice(const Configuration& configuration) {
        GstWebRTCICE* ice = nullptr;
        g_object_get(m_webrtc, "ice-agent", &ice, nullptr);
        if (!ice) return;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
            NiceAgent* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent) {
                // libnice asks the local network's router for a port mapping over UPnP unless told not to;
                // the room is reached without one, and a share must not open ports on the person's router.
                g_object_set(agent, "upnp", FALSE, nullptr);
                if (configuration.loopback_only) {
                    NiceAddress address;
                    nice_address_init(&address);
                    nice_address_set_from_string(&address, "127.0.0.1");
                    nice_agent_add_local_address(agent, &address);
                    g_object_set(agent, "ice-tcp", FALSE, nullptr);
                }
                g_object_unref(agent);
            }
        }
        gst_object_unref(ice);
    }

    // Stops the pipeline, once; a second caller (the program's end beside a close) returns when it is down.
    void shut() {
        std::call_once(m_shut, [this] {
            m_closed.store(true);
            if (m_counted) --open_count;
            if (m_pipeline) gst_element_set_state(m_pipeline, GST_STATE_NULL);
            if (m_webrtc) g_signal_handlers_disconnect_by_data(m_webrtc, m_hooks.get());
            if (GstElement* rtpbin = m_webrtc ? gst_bin_get_by_name(GST_BIN(m_webrtc), "rtpbin") : nullptr) {
                g_signal_handlers_disconnect_by_data(rtpbin, m_hooks.get());
                gst_object_unref(rtpbin);
            }
            {
                std::lock_guard lock(m_hooks->mutex);
                for (GObject* session : m_hooks->sessions) {
                    g_signal_handlers_disconnect_by_data(session, m_hooks.get());
                    g_object_unref(session);
                }
                m_hooks->sessions.clear();
                m_hooks->key_frame_listeners.clear();
            }
            std::vector<std::shared_ptr<Batches::Sender>> senders;
            std::vector<std::shared_ptr<GstLocalTrack>> tracks;
            {
                std::lock_guard lock(m_mutex);
                senders.swap(m_senders);
                tracks.swap(m_tracks);
            }
            for (auto& sender : senders) sender->release();
            for (auto& track : tracks) track->unbind();
        });
    }

    asio::awaitable<std::expected<std::string, std::string>> create(const char* signal, const char* field) {
        using Result = std::expected<std::string, std::string>;
        if (is_closed()) co_return std::unexpected(std::string("connection closed"));
        auto start = [this, signal, field](std::function<void(Result)> done) {
            GstPromise* promise = make_promise([done, field](const GstStructure* reply, std::string error) {
                if (!reply) return done(std::unexpected(error));
                GstWebRTCSessionDescription* description = nullptr;
                gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
                if (!description) return done(std::unexpected(std::string("no description")));
                std::string text = sdp_text(description);
                gst_webrtc_session_description_free(description);
                done(std::move(text));
            });
            g_signal_emit_by_name(m_webrtc, signal, nullptr, promise);
            // webrtcbin holds its own reference until it replies; ours goes now, so the promise and its
            // callback are freed once the reply is in.
            gst_promise_unref(promise);
        };
        auto operation = await_callback<Result>(std::move(start));
        co_return co_await std::move(operation);
    }

    asio::awaitable<std::expected<void, std::string>> set_description(const char* signal, const std::string& type,
                                                                      const std::string& sdp) {
        using Result = std::expected<void, std::string>;
        if (is_closed()) co_return std::unexpected(std::string("connection closed"));
        GstSDPMessage* message = nullptr;
        if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK)
            co_return std::unexpected(std::string("unparsable sdp"));
        GstWebRTCSDPType sdp_type = type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
        GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(sdp_type, message);
        auto start = [this, signal, description](std::function<void(Result)> done) {
            // webrtcbin may reply before the emit returns, and the reply resumes the awaiting coroutine on
            // another thread, which frees this callable: nothing of it is read after the emit.
            GstWebRTCSessionDescription* given = description;
            GstPromise* promise = make_promise([done](const GstStructure*, std::string error) {
                if (!error.empty()) return done(std::unexpected(error));
                done(Result{});
            });
            g_signal_emit_by_name(m_webrtc, signal, given, promise);
            gst_promise_unref(promise);
            gst_webrtc_session_description_free(given);
        };
        auto operation = await_callback<Result>(std::move(start));
        co_return co_await std::move(operation);
    }

    static void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer data) {
        auto hook = static_cast<Hooks*>(data)->get(&Hooks::ice);
        if (hook && candidate) (*hook)(LocalCandidate{candidate, mline});
    }
    static void on_gathering_cb(GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
        auto hook = static_cast<Hooks*>(data)->get(&Hooks::ice);
        if (hook) (*hook)(std::nullopt);
    }
    static void on_pad_added_cb(GstElement*, GstPad* pad, gpointer data) {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        auto* hooks = static_cast<Hooks*>(data);
        // A remote track nobody reads still has to flow somewhere, or webrtcbin stops on not-linked.
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(hooks->pipeline), sink);
        GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, sink_pad);
        gst_object_unref(sink_pad);
        gst_element_sync_state_with_parent(sink);

        auto track = std::make_shared<RemoteTrack>();
        auto receiver = std::make_shared<RtpReceiver>();
        if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            if (const char* media = gst_structure_get_string(s, "media")) track->kind = media;
            if (const char* name = gst_structure_get_string(s, "encoding-name")) track->codec = name;
            guint ssrc = 0;
            if (gst_structure_get_uint(s, "ssrc", &ssrc)) track->ssrc = ssrc;
            gst_caps_unref(caps);
        }
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(pad, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            guint mline = 0;
            g_object_get(transceiver, "mlineindex", &mline, nullptr);
            receiver->mline_index = mline;
            gst_object_unref(transceiver);
        }
        auto hook = hooks->get(&Hooks::track);
        if (hook) (*hook)(std::move(track), std::move(receiver));
    }
    static void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
        auto hook = static_cast<Hooks*>(data)->get(&Hooks::data_channel);
        auto* hooks = static_cast<Hooks*>(data);
        auto wrapped = std::make_shared<GstDataChannel>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
        {
            std::lock_guard lock(hooks->mutex);
            hooks->remote_channels.push_back(wrapped);
        }
        if (hook) (*hook)(std::move(wrapped));
    }
    // The room's key-frame requests are read from the RTP session's feedback as each arrives. The session's
    // own request to the track ignores one that comes within two round trips of the last and never makes
    // it up later: on a still screen that left a viewer's broken picture broken for good.
    static void on_new_sender_ssrc_cb(GstElement* rtpbin, guint session_id, guint, gpointer data) {
        auto* hooks = static_cast<Hooks*>(data);
        GObject* session = nullptr;
        g_signal_emit_by_name(rtpbin, "get-internal-session", session_id, &session);
        if (!session) return;
        std::lock_guard lock(hooks->mutex);
        if (std::ranges::find(hooks->sessions, session) != hooks->sessions.end()) {
            g_object_unref(session);
            return;
        }
        hooks->sessions.push_back(session);
        g_signal_connect(session, "on-feedback-rtcp", G_CALLBACK(on_feedback_cb), hooks);
    }
    static void on_feedback_cb(GObject*, guint type, guint format, guint, guint media_ssrc, GstBuffer* fci,
                               gpointer data) {
        const RtcpPacket asked{static_cast<uint8_t>(type), static_cast<uint8_t>(format), media_ssrc};
        if (!asked.is_key_frame_request()) return;
        // A Picture Loss Indication names the track in its header, a Full Intra Request in each of its entries.
        std::vector<uint32_t> ssrcs;
        if (format == 1) ssrcs.push_back(media_ssrc);
        else if (fci) {
            GstMapInfo map;
            if (gst_buffer_map(fci, &map, GST_MAP_READ)) {
                for (size_t at = 0; at + 8 <= map.size; at += 8)
                    ssrcs.push_back(uint32_t{map.data[at]} << 24 | uint32_t{map.data[at + 1]} << 16 |
                                    uint32_t{map.data[at + 2]} << 8 | map.data[at + 3]);
                gst_buffer_unmap(fci, &map);
            }
        }
        auto* hooks = static_cast<Hooks*>(data);
        std::lock_guard lock(hooks->mutex);
        for (const auto& [ssrc, sender] : hooks->key_frame_listeners)
            if (std::ranges::find(ssrcs, ssrc) != ssrcs.end())
                (void)sender->send({RtcpPacket{asked.packet_type, asked.format, ssrc}});
    }
    // Transceivers that a remote offer creates take the API's codecs, feedback and extensions.
    static void on_new_transceiver_cb(GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer data) {
        auto* hooks = static_cast<Hooks*>(data);
        GstCaps* existing = nullptr;
        g_object_get(transceiver, "codec-preferences", &existing, nullptr);
        if (existing) {
            gst_caps_unref(existing);
            return;
        }
        GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
        g_object_get(transceiver, "kind", &kind, nullptr);
        if (kind == GST_WEBRTC_KIND_UNKNOWN) return;
        GstCaps* caps = receive_caps(hooks->api, kind == GST_WEBRTC_KIND_AUDIO ? MediaKind::Audio : MediaKind::Video);
        g_object_set(transceiver, "codec-preferences", caps, nullptr);
        if (has_stage(hooks->api, Stage::NackGenerator)) g_object_set(transceiver, "do-nack", TRUE, nullptr);
        gst_caps_unref(caps);
    }

    std::unique_ptr<Hooks> m_hooks;
    GstElement* m_pipeline = nullptr;
    GstElement* m_webrtc = nullptr;
    GSource* m_bus_source = nullptr;
    std::string m_failed;
    std::atomic<bool> m_closed{false};
    std::once_flag m_shut;
    bool m_counted = false;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Batches::Sender>> m_senders;
    std::vector<std::shared_ptr<GstLocalTrack>> m_tracks;
};

// The connections made and not yet gone, for the program's end; once it has come, none is made.
struct Live {
    std::mutex lock;
    bool ended = false;
    std::vector<std::weak_ptr<GstPeerConnection>> connections;
};

Live& live_connections() {
    // Never destroyed: a connection may still be made or go on a thread of the run time at the process's end.
    static Live* instance = new Live;
    return *instance;
}

}  // namespace

std::shared_ptr<LocalTrack> make_local_track(const RtpCodecCapability& codec, std::string id, std::string stream_id) {
    return std::make_shared<GstLocalTrack>(codec, std::move(id), std::move(stream_id));
}

std::expected<std::shared_ptr<PeerConnection>, std::string> new_peer_connection(const ApiConfig& api,
                                                                                const Configuration& configuration) {
    auto connection = std::make_shared<GstPeerConnection>(api, configuration);
    if (!connection->failed().empty()) return std::unexpected(connection->failed());
    Live& live = live_connections();
    std::lock_guard hold(live.lock);
    if (live.ended) {
        // Made while the program ends: stopped at once, never left running into the process's end.
        connection->close_now();
        return std::unexpected(std::string("the program is ending"));
    }
    std::erase_if(live.connections, [](const std::weak_ptr<GstPeerConnection>& known) { return known.expired(); });
    live.connections.push_back(connection);
    return connection;
}

void shut_down() {
    std::vector<std::shared_ptr<GstPeerConnection>> open;
    {
        Live& live = live_connections();
        std::lock_guard hold(live.lock);
        live.ended = true;
        for (const auto& known : live.connections)
            if (auto connection = known.lock()) open.push_back(std::move(connection));
        live.connections.clear();
    }
    for (const auto& connection : open) connection->close_now();
}

int open_peer_connections() { return open_count.load(); }

bool load_ended() {
    std::lock_guard lock(loading().mutex);
    return loading().done;
}

void load() {
    Loading& state = loading();
    {
        std::lock_guard lock(state.mutex);
        state.started = true;
    }
    gst_runtime();
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(state.mutex);
        state.done = true;
        waiters.swap(state.waiters);
    }
    for (auto& waiter : waiters) waiter();
}

asio::awaitable<void> loaded() {
    {
        std::lock_guard lock(loading().mutex);
        if (loading().done) co_return;
    }
    auto start = [](std::function<void(int)> done) {
        Loading& state = loading();
        bool already = false;
        bool load_here = false;
        {
            std::lock_guard lock(state.mutex);
            already = state.done;
            if (!already) {
                state.waiters.push_back([done] { done(0); });
                // Nobody loads it yet: the blocking pool does.
                load_here = !std::exchange(state.started, true);
            }
        }
        if (already) done(0);
        else if (load_here) runtime::post_blocking([] { load(); });
    };
    auto operation = await_callback<int>(std::move(start));
    co_await std::move(operation);
}

bool sdp_parses(const std::string& sdp) {
    gst_runtime();
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) return false;
    bool ok = message && gst_sdp_message_medias_len(message) + gst_sdp_message_attributes_len(message) > 0 &&
              gst_sdp_message_get_version(message) != nullptr;
    gst_sdp_message_free(message);
    return ok;
}

}  // namespace lk_client::webrtc
