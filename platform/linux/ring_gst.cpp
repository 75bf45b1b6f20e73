// The ring on playbin: a bus watch on the default main context seeks back to the start at each end of
// stream, and an error ends the sound and tells the owner.
#include "platform/ring.hpp"

#include "platform/base64.hpp"

#include <gio/gio.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace platform::ring {
namespace {

class GstPlayer final : public Player {
public:
    GstPlayer(GstElement* pipeline, Failed failed) : m_pipeline(pipeline), m_failed(std::move(failed)) {
        GstBus* bus = gst_element_get_bus(m_pipeline);
        m_watch = gst_bus_add_watch(bus, &GstPlayer::on_message, this);
        gst_object_unref(bus);
    }

    ~GstPlayer() override {
        stop();
        gst_object_unref(m_pipeline);
    }

    bool playing() const override {
        if (m_stopped) return false;
        GstState state = GST_STATE_NULL;
        GstState pending = GST_STATE_NULL;
        gst_element_get_state(m_pipeline, &state, &pending, 0);
        return state == GST_STATE_PLAYING || pending == GST_STATE_PLAYING;
    }

    void stop() override {
        if (m_stopped) return;
        m_stopped = true;
        if (m_watch != 0) g_source_remove(m_watch);
        m_watch = 0;
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
    }

private:
    static gboolean on_message(GstBus*, GstMessage* message, gpointer data) {
        auto* self = static_cast<GstPlayer*>(data);
        switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_EOS:
                gst_element_seek_simple(self->m_pipeline, GST_FORMAT_TIME,
                                        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
                return G_SOURCE_CONTINUE;
            case GST_MESSAGE_ERROR: {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                std::string reason = error != nullptr ? error->message : "the sound failed";
                if (error != nullptr) g_error_free(error);
                // The watch goes with this answer; the owner may drop the player in its callback.
                self->m_watch = 0;
                self->m_stopped = true;
                gst_element_set_state(self->m_pipeline, GST_STATE_NULL);
                Failed failed = std::move(self->m_failed);
                if (failed) failed(reason);
                return G_SOURCE_REMOVE;
            }
            default: return G_SOURCE_CONTINUE;
        }
    }

    GstElement* m_pipeline;
    Failed m_failed;
    guint m_watch = 0;
    bool m_stopped = false;
};

// Where the ring goes without a sink of the setting's: to the sound server (PulseAudio's, or PipeWire's in
// its place) when one answers, else to the sink GStreamer picks when the machine has a sound card, else
// nowhere. GStreamer's own pick tries each audio sink it has in turn, and the OpenAL one writes ALSA's and
// its own complaints to the terminal, nine lines a ring on a machine without sound; so the server is asked
// first, quietly, and a machine with neither is told apart before any sink is tried.
enum class Output { unknown, server, automatic, none };
std::atomic<Output> output{Output::unknown};

bool has_sound_card() {
    // No such file, or "--- no soundcards ---" in it, when the kernel has none.
    std::ifstream cards("/proc/asound/cards");
    std::string line;
    while (std::getline(cards, line))
        if (line.find_first_not_of(" \t") != std::string::npos && line.find("no soundcards") == std::string::npos)
            return true;
    return false;
}

// GStreamer is ready. May wait on the sound server: never on the main thread.
Output probe_output() {
    if (GstElement* sink = gst_element_factory_make("pulsesink", nullptr)) {
        gst_object_ref_sink(sink);
        // A sink opens its device on the way to its ready state.
        bool answered = gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
        gst_element_set_state(sink, GST_STATE_NULL);
        gst_object_unref(sink);
        if (answered) return Output::server;
    }
    return has_sound_card() ? Output::automatic : Output::none;
}

const char* sink_setting() {
    const char* sink = std::getenv("MURMURLY_AUDIO_SINK");
    return sink != nullptr && *sink != '\0' ? sink : nullptr;
}

// GStreamer is ready here: its init has run, and so has the probe of the output.
std::expected<std::unique_ptr<Player>, std::string> start_now(const std::string& uri, double volume,
                                                              Failed failed) {
    const char* sink = sink_setting();
    if (sink == nullptr && output.load() == Output::none) return std::unexpected("no sound device");
    GstElement* pipeline = gst_element_factory_make("playbin", nullptr);
    if (pipeline == nullptr) return std::unexpected("no playbin");
    gst_object_ref_sink(pipeline);
    g_object_set(pipeline, "uri", uri.c_str(), "volume", volume, nullptr);
    // No video, no subtitles: the ring is sound only.
    g_object_set(pipeline, "flags", 0x2 /* audio */, nullptr);
    if (sink != nullptr) {
        GError* error = nullptr;
        GstElement* element = gst_parse_bin_from_description(sink, TRUE, &error);
        if (element == nullptr) {
            std::string text = error != nullptr ? error->message : "no sink";
            if (error != nullptr) g_error_free(error);
            gst_object_unref(pipeline);
            return std::unexpected(text);
        }
        g_object_set(pipeline, "audio-sink", element, nullptr);
    } else if (output.load() == Output::server) {
        if (GstElement* element = gst_element_factory_make("pulsesink", nullptr))
            g_object_set(pipeline, "audio-sink", element, nullptr);
    }
    auto player = std::make_unique<GstPlayer>(pipeline, std::move(failed));
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        player->stop();
        return std::unexpected("the sound would not start");
    }
    return player;
}

// Set once a gst_init of ours has returned. gst_is_initialized() cannot say it: GStreamer marks itself
// initialised before it loads its registry, while the init goes on in the thread that began it.
std::atomic<bool> gst_ready{false};

// A ring asked for before GStreamer's init has run. That init builds the plugin registry when none is
// cached (a new home, an updated GStreamer): seconds, tens of them on a busy machine, and gst_init also
// waits for an init that another thread (the media room's preload) has begun. So it runs on GLib's worker
// threads, and the ring starts on the main loop once it is done, unless it was stopped meanwhile.
class DeferredPlayer final : public Player {
public:
    struct Pending {
        std::string uri;
        double volume = 1;
        Failed failed;
        std::unique_ptr<Player> started;
        bool stopped = false;
    };

    explicit DeferredPlayer(std::shared_ptr<Pending> pending) : m_pending(std::move(pending)) {}
    ~DeferredPlayer() override { stop(); }

    bool playing() const override {
        if (m_pending->stopped) return false;
        return m_pending->started ? m_pending->started->playing() : true;  // still on its way
    }

    void stop() override {
        m_pending->stopped = true;
        if (m_pending->started) m_pending->started->stop();
    }

    // On the main loop, once GStreamer is ready.
    static void start(const std::shared_ptr<Pending>& pending) {
        if (pending->stopped) return;
        auto player = start_now(pending->uri, pending->volume, pending->failed);
        if (player) {
            pending->started = std::move(*player);
            return;
        }
        pending->stopped = true;
        // The owner may drop this player in its callback; `pending` is held by the caller until it returns.
        Failed failed = std::move(pending->failed);
        if (failed) failed(player.error());
    }

private:
    std::shared_ptr<Pending> m_pending;
};

std::expected<std::unique_ptr<Player>, std::string> play_uri(const std::string& uri, double volume,
                                                             Failed failed) {
    if (gst_ready.load()) return start_now(uri, volume, std::move(failed));
    auto pending = std::make_shared<DeferredPlayer::Pending>();
    pending->uri = uri;
    pending->volume = volume;
    pending->failed = std::move(failed);
    // The task's callback runs on the main context, which is this thread's default one.
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
            std::unique_ptr<std::shared_ptr<DeferredPlayer::Pending>> held(
                static_cast<std::shared_ptr<DeferredPlayer::Pending>*>(data));
            DeferredPlayer::start(*held);
        },
        new std::shared_ptr<DeferredPlayer::Pending>(pending));
    g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer, GCancellable*) {
        gst_init(nullptr, nullptr);
        if (sink_setting() == nullptr) output.store(probe_output());
        gst_ready.store(true);
        g_task_return_boolean(running, TRUE);
    });
    g_object_unref(task);
    return std::make_unique<DeferredPlayer>(std::move(pending));
}

}  // namespace

std::expected<std::unique_ptr<Player>, std::string> play_looped(const std::filesystem::path& file, double volume,
                                                                Failed failed) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (uri == nullptr) return std::unexpected("not a file");
    std::string text(uri);
    g_free(uri);
    return play_uri(text, volume, std::move(failed));
}

std::expected<std::unique_ptr<Player>, std::string> play_looped_bytes(std::string_view bytes, std::string_view mime,
                                                                      double volume, Failed failed) {
    return play_uri("data:" + std::string(mime) + ";base64," + base64::encode(bytes), volume, std::move(failed));
}

}  // namespace platform::ring
