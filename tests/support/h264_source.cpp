/*
 * Runs one GStreamer pipeline that draws a test pattern, encodes it and splits it into RTP
 * packets, which the appsink hands one by one to Impl::on_sample and so to the caller's callback.
 * The constructor only builds the pipeline; packets flow between start() and stop(). If no
 * pipeline could be built, its pointer stays null and the other methods do nothing.
 */
#include "support/h264_source.hpp"

#include <string>

#include <gst/gst.h>
#include <gst/video/video.h>

namespace test_support {

struct H264Source::Impl {
    OnPacket on_packet;
    GstElement* pipeline = nullptr;
    GstElement* encoder = nullptr;

    static GstFlowReturn on_sample(GstElement* sink, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GstSample* sample = nullptr;
        // The pulled sample belongs to this function, which must unref it; null means end of
        // stream or a stopped sink.
        g_signal_emit_by_name(sink, "pull-sample", &sample);
        if (!sample) return GST_FLOW_EOS;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // The marker is the top bit of the second RTP byte, above the payload type: with type
            // 125 (0x7d) that byte is 0xfd when set.
            bool marker = map.size > 1 && (map.data[1] & 0x80);
            // The span points into the mapped buffer, so the callback must copy whatever it keeps.
            self->on_packet(std::span<const uint8_t>(map.data, map.size), marker);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
};

H264Source::H264Source(int width, int height, int fps, OnPacket packet, const std::string& pattern)
    : m_impl(std::make_unique<Impl>()) {
    gst_init(nullptr, nullptr);
    m_impl->on_packet = std::move(packet);
    // A gop-size of 300 spaces regular key frames 10 seconds apart at 30 fps; config-interval=-1
    // repeats the stream parameters with each key frame, so a receiver can start there.
    std::string description =
        "videotestsrc is-live=true pattern=" + pattern + " ! video/x-raw,format=I420,width=" + std::to_string(width) +
        ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) +
        "/1 ! openh264enc name=encoder complexity=low rate-control=bitrate bitrate=2500000 gop-size=300 ! "
        "rtph264pay pt=125 mtu=1200 config-interval=-1 aggregate-mode=zero-latency ! "
        "appsink name=sink emit-signals=true sync=false max-buffers=1000";
    GError* error = nullptr;
    m_impl->pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) g_error_free(error);
    if (!m_impl->pipeline) return;
    m_impl->encoder = gst_bin_get_by_name(GST_BIN(m_impl->pipeline), "encoder");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(m_impl->pipeline), "sink");
    g_signal_connect(sink, "new-sample", G_CALLBACK(Impl::on_sample), m_impl.get());
    gst_object_unref(sink);
}

H264Source::~H264Source() {
    // Stopping first ends the streaming thread, which holds a raw pointer to m_impl.
    stop();
    if (m_impl->encoder) gst_object_unref(m_impl->encoder);
    if (m_impl->pipeline) gst_object_unref(m_impl->pipeline);
}

void H264Source::start() {
    if (m_impl->pipeline) gst_element_set_state(m_impl->pipeline, GST_STATE_PLAYING);
}

void H264Source::stop() {
    // Going to NULL waits for the streaming thread, so don't call this from the packet callback.
    if (m_impl->pipeline) gst_element_set_state(m_impl->pipeline, GST_STATE_NULL);
}

void H264Source::force_key_frame() {
    if (!m_impl->encoder) return;
    GstPad* pad = gst_element_get_static_pad(m_impl->encoder, "src");
    // Key unit requests travel upstream, so the event enters the encoder by its source pad.
    gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
}

}  // namespace test_support
