// The shell on GTK 3 and WebKitGTK 4.1. Every GTK and WebKit call in here runs on the main thread; other
// threads reach it only through run_on_main.
#include "platform/shell.hpp"
#include "platform/shell_questions.hpp"

#include "platform/environment.hpp"
#include "platform/failures.hpp"
#include "platform/instance.hpp"
#include "platform/linux/engine_end.hpp"
#include "platform/linux/menu_gtk.hpp"
#include "platform/linux/message_boxes_gtk.hpp"
#include "platform/linux/navigations_webkit.hpp"
#include "platform/linux/page_questions_gtk.hpp"
#include "platform/linux/shell_scripts.hpp"
#include "platform/linux/view_parts_gtk.hpp"
#include "platform/linux/x_server_end.hpp"
#include "platform/linux/window_rules_gtk.hpp"
#include "platform/paths.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace shell {
namespace {

namespace fs = std::filesystem;

// The script message channel of the invoke object. It lives in a script world of the shell's own, where
// only the bridge script runs: neither the page's scripts nor any frame's can post to it.
constexpr const char* invoke_channel = "murmurlyInvoke";
constexpr const char* bridge_world = "murmurly-bridge";

// A page script with the shell's limits written in.
std::string filled(std::string_view script) {
    std::string text(script);
    const std::pair<std::string_view, size_t> limits[] = {
        {"@MAX_RAW@", max_raw_body_bytes},
        {"@MAX_JSON@", max_arguments_bytes},
        {"@MAX_BASE64@", (max_raw_body_bytes + 2) / 3 * 4},
        {"@MAX_CALL@", max_call_bytes},
    };
    for (const auto& [name, value] : limits)
        if (size_t at = text.find(name); at != std::string::npos) text.replace(at, name.size(), std::to_string(value));
    return text;
}

// The page's invoke object, in the page's own world of every top frame, first of all scripts. It hands each
// call to the bridge through the page's document: a cancelable event whose text is the call's number, the
// body's form, {cmd, headers} and the body, a line each; the bridge takes it by cancelling the event and
// answers with an event whose text is the number and the reply. Calls made before the bridge is there (the
// worlds' scripts start in no set order) wait for its ready event. Only a script that can reach the top
// document can make a call, and the shell judges each by that document's own address.
std::string invoke_script() { return filled(shell_scripts::page_script("invoke")); }

// The bridge, in the shell's world of every top frame: the one script that can post to the native
// channel. It adds the address of its own document, which the page's scripts cannot change, and it sends
// no body larger than the shell takes: such a call goes on as "over" and its command refuses it.
std::string bridge_script() { return filled(shell_scripts::page_script("bridge")); }

// The dialog facility's page side: alert shows a native message and does not wait; confirm answers
// through a promise.
std::string_view dialog_script() { return shell_scripts::page_script("dialog"); }

// The thread that built the application; none before a build.
std::atomic<std::thread::id>& built_on() {
    static std::atomic<std::thread::id> id;
    return id;
}

// Whether a main loop ran and has ended: a closure queued then may never run, so nobody waits for one.
struct LoopEnd {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
};

// Never destroyed: a thread may still wait on it while the process ends.
LoopEnd& loop_end() {
    static LoopEnd* state = new LoopEnd;
    return *state;
}

void set_loop_ended(bool ended) {
    LoopEnd& state = loop_end();
    {
        std::scoped_lock hold(state.lock);
        state.ended = ended;
    }
    state.changed.notify_all();
}

// Set once the application's loop has ended and its exit hooks have run. The loop turns once more while the
// web engine ends, but what was queued for the application never runs then: it is kept, untouched, as a loop
// that has ended keeps it.
std::atomic<bool> queue_closed{false};

gboolean run_queued(gpointer data) {
    auto* body = static_cast<std::function<void()>*>(data);
    if (queue_closed.load()) {
        // Never freed: what it holds may belong to owners that are already being taken apart.
        static auto* kept = new std::vector<std::function<void()>>;
        kept->push_back(std::move(*body));
        return G_SOURCE_REMOVE;
    }
    try {
        (*body)();
    } catch (...) {
        // A closure's failure is its own; the loop goes on.
        platform::failures::report_current("shell: a closure run on the main loop failed");
    }
    return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// What the page's invoke object reads: {"ok":true,"value":<the JSON>} or {"ok":false,"error":"<text>"}.
// The value's text is spliced in as it is, so its key order survives.
std::string reply_text(bool ok, const std::string& payload) {
    if (ok) return "{\"ok\":true,\"value\":" + payload + "}";
    nlohmann::json text = payload;
    return "{\"ok\":false,\"error\":" + text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

// Reads the page's messages on a thread of its own, one at a time in arrival order, so that a large or
// hostile message never holds up the main loop; what it read goes back to the main loop in the same order.
class MessageReader {
public:
    MessageReader() = default;
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;
    ~MessageReader() { stop(); }

    void push(std::function<void()> job) {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
        m_jobs.push_back(std::move(job));
        m_changed.notify_one();
    }

    // Jobs not yet started are dropped: their invokes answer that the command gave no answer.
    void stop() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            dropped.swap(m_jobs);
        }
        m_changed.notify_one();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "invoke-reader");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_stopping) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            try {
                job();
            } catch (...) {
                // A job's failure drops its invoke, which then answers; the reader goes on.
                platform::failures::report_current("shell: an invoke's reading failed");
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

class WebWindow;

// The engine's switch of smart insert and delete, found by its name: it has no setting of its own.
void apply_smart_insert_delete(WebKitSettings* settings, bool enabled) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (std::string_view(webkit_feature_get_identifier(feature)) == "SmartInsertDelete")
            webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
    webkit_feature_list_unref(features);
}

}  // namespace

struct App::Impl {
    App* self = nullptr;
    Context context;
    Composition composition;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<WebWindow>> windows;
    std::vector<Menu> menus;
    // Closures queued for later hold it weakly: once the application is gone they do nothing.
    std::shared_ptr<int> life = std::make_shared<int>(0);
    bool spell_checking = false;
    bool smart_insert_delete = true;
    std::atomic<bool> exiting{false};
    // The person asked again for the end: it waits on nothing of the web engine any more.
    std::atomic<bool> hurried{false};
    int exit_code = 0;
    bool loop_running = false;
    bool quit_before_loop = false;
    // The file choosers that run now, each in a loop of its own that the exit's end of the main loop does
    // not end: the exit closes them.
    std::vector<GtkNativeDialog*> choosing;
    MessageReader reader;

    WebKitWebContext* ensure_web_context();
    void apply_spell_checking();
    void on_invoke(WebWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void dispatch_invoke(WebWindow& window, Invoke invoke);
    WebWindow* sender_of(WebWindow& receiver, const std::string& address);
    void remove_window(WebWindow* window);
    void finish_exit(int code);
    void end_web_engine();
};

namespace {

// A page's window.open that the person's click or key asked for is being answered (main loop only).
bool persons_open = false;

class WebWindow final : public Window {
public:
    WebWindow(App& app, WindowSpec spec) : m_app(app), m_spec(std::move(spec)) {}

    ~WebWindow() override {
        if (m_manager) g_object_unref(m_manager);
        if (m_keys) g_object_unref(m_keys);
    }

    std::expected<void, std::string> create() {
        App::Impl& impl = m_app.impl();
        WebKitWebContext* context = impl.ensure_web_context();
        if (context == nullptr) return std::unexpected("the web view's data folders cannot be set up");

        m_manager = webkit_user_content_manager_new();
        g_signal_connect(m_manager, "script-message-with-reply-received::murmurlyInvoke",
                         G_CALLBACK(&WebWindow::on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(m_manager, invoke_channel, bridge_world);
        WebKitUserScript* bridge = webkit_user_script_new_for_world(
            bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            bridge_world, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_manager, bridge);
        webkit_user_script_unref(bridge);

        std::vector<std::string> scripts;
        scripts.push_back(invoke_script());
        if (impl.composition.dialog_facility) scripts.emplace_back(dialog_script());
        for (const Plugin& plugin : impl.composition.plugins)
            if (!plugin.init_script.empty()) scripts.push_back(plugin.init_script);
        for (const std::string& script : m_spec.init_scripts) scripts.push_back(script);
        for (const std::string& source : scripts) {
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(m_manager, script);
            webkit_user_script_unref(script);
        }

        // A window for a page's `window.open` shares its opener's web process and session, as the engine
        // requires; its scripts and channel are its own all the same.
        m_opened = m_spec.opened_for != nullptr;
        void* related = m_opened ? m_spec.opened_for->platform_related_view : nullptr;
        if (m_opened && m_spec.opened_for->opener != nullptr)
            m_opener = static_cast<WebWindow*>(m_spec.opened_for->opener);
        m_spec.opened_for = nullptr;
        // A window that a page opened shows a document of its opener's process from the start.
        m_has_document = related != nullptr;
        if (related != nullptr)
            m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                  m_manager, nullptr));
        else
            m_view = WEBKIT_WEB_VIEW(
                g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", m_manager, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(m_view);
        webkit_settings_set_enable_media_stream(settings, TRUE);
        apply_smart_insert_delete(settings, impl.smart_insert_delete);
        // A page's `window.open` reaches the window's hook even after an await has used up the click that
        // asked for it; the hook decides what opens.
        if (m_spec.new_window) webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        page_questions::watch(m_view);
        g_signal_connect(m_view, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
        g_signal_connect(m_view, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
        if (m_spec.load_failed) g_signal_connect(m_view, "load-failed", G_CALLBACK(&WebWindow::on_load_failed), this);
        g_signal_connect(m_view, "create", G_CALLBACK(&WebWindow::on_create), this);
        g_signal_connect(m_view, "permission-request", G_CALLBACK(&WebWindow::on_permission_request), this);
        if (m_opened) g_signal_connect(m_view, "ready-to-show", G_CALLBACK(&WebWindow::on_ready_to_show), this);
        if (m_spec.title_from_page) g_signal_connect(m_view, "notify::title", G_CALLBACK(&WebWindow::on_title), this);
        if (pages_in_shared_memory()) g_signal_connect(m_view, "draw", G_CALLBACK(&WebWindow::on_draw_part), nullptr);

        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), m_spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(m_window), m_spec.width, m_spec.height);
        if (m_spec.min_width > 0 || m_spec.min_height > 0) {
            GdkGeometry geometry{};
            geometry.min_width = m_spec.min_width;
            geometry.min_height = m_spec.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_resizable(GTK_WINDOW(m_window), m_spec.resizable);
        gtk_window_set_decorated(GTK_WINDOW(m_window), m_spec.decorations);
        GtkWindow* modal_parent = nullptr;
        if (!m_spec.modal_for.empty())
            if (auto* parent = static_cast<WebWindow*>(m_app.window(m_spec.modal_for)); parent && parent->m_window)
                modal_parent = GTK_WINDOW(parent->m_window);
        window_rules::prepare(GTK_WINDOW(m_window), m_spec, modal_parent);

        m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(m_window), m_box);
        gtk_box_pack_end(GTK_BOX(m_box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
        set_menus(impl.menus);

        view_parts::go_with_window(m_window, m_view);
        g_signal_connect(m_window, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
        g_signal_connect(m_window, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
        g_signal_connect(m_window, "focus-in-event", G_CALLBACK(&WebWindow::on_focus_in), this);
        g_signal_connect(m_window, "unmap", G_CALLBACK(&WebWindow::on_unmap), this);
        if (!m_spec.accept_first_mouse) m_first_click.attach(m_window, GTK_WIDGET(m_view));

        if (!m_opened && !m_spec.url.empty()) webkit_web_view_load_uri(m_view, m_spec.url.c_str());
        gtk_widget_show_all(m_box);
        // A window for a page's `window.open` shows once its page is ready to.
        if (!m_opened) window_rules::open(GTK_WINDOW(m_window), m_spec);
        return {};
    }

    void set_menus(const std::vector<Menu>& menus) {
        if (m_menu_bar) gtk_widget_destroy(m_menu_bar);
        m_menu_bar = nullptr;
        if (m_keys) {
            gtk_window_remove_accel_group(GTK_WINDOW(m_window), m_keys);
            g_object_unref(m_keys);
            m_keys = nullptr;
        }
        if (menus.empty()) return;
        m_keys = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(m_window), m_keys);
        m_menu_bar = gtk_menu::build_menu_bar(m_app, menus, m_keys);
        gtk_box_pack_start(GTK_BOX(m_box), m_menu_bar, FALSE, FALSE, 0);
        gtk_widget_show_all(m_menu_bar);
    }

    const std::string& label() const override { return m_spec.label; }

    std::string url() const override {
        if (m_view == nullptr) return {};
        const char* uri = webkit_web_view_get_uri(m_view);
        return uri != nullptr ? uri : "";
    }

    void load_url(const std::string& url) override {
        if (m_view == nullptr) return;
        if (persons_open) navigations::expect_persons_load(m_view, url);
        webkit_web_view_load_uri(m_view, url.c_str());
    }

    void evaluate_script(const std::string& script,
                         std::function<void(std::expected<std::string, std::string>)> done) override {
        if (m_view == nullptr) {
            if (done) done(std::unexpected("the window is gone"));
            return;
        }
        // Until its first document, the view shows an empty one that the page's own replaces, so a script has
        // nothing there to act on. Sent to it, it would wait on the launch of the page's process, holding the
        // view until the page answered: a page ended before its launch was over never answers, and the view
        // held would keep the web context, and so the network process, alive at the end.
        if (!m_has_document) {
            if (done) done(std::unexpected("the page has no document yet"));
            return;
        }
        auto* callback =
            done ? new std::function<void(std::expected<std::string, std::string>)>(std::move(done)) : nullptr;
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            callback ? &WebWindow::on_evaluated : nullptr, callback);
    }

    void set_title(const std::string& title) override {
        if (m_window) gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
    }
    void show() override {
        if (m_window) gtk_widget_show(m_window);
    }
    void hide() override {
        if (m_window) gtk_widget_hide(m_window);
    }
    void focus() override {
        if (m_window) window_rules::present(GTK_WINDOW(m_window));
    }
    void activate(const std::string& startup_id) override {
        if (m_window) window_rules::activate(GTK_WINDOW(m_window), startup_id);
    }
    void set_urgent(bool urgent) override {
        if (m_window) gtk_window_set_urgency_hint(GTK_WINDOW(m_window), urgent);
    }
    void minimize() override {
        if (m_window) gtk_window_iconify(GTK_WINDOW(m_window));
    }
    void unminimize() override {
        if (m_window) gtk_window_deiconify(GTK_WINDOW(m_window));
    }
    bool is_visible() const override { return m_window != nullptr && gtk_widget_get_visible(m_window); }
    void destroy() override {
        if (m_window) gtk_widget_destroy(m_window);
    }
    void with_web_view(const std::function<void(void*)>& body) override { body(m_view); }

    void detach_and_destroy() {
        m_first_click.detach();
        if (m_manager) g_signal_handlers_disconnect_by_data(m_manager, this);
        if (m_view) g_signal_handlers_disconnect_by_data(m_view, this);
        if (m_window) {
            g_signal_handlers_disconnect_by_data(m_window, this);
            gtk_widget_destroy(m_window);
        }
        m_window = nullptr;
        m_view = nullptr;
    }

    GtkWidget* gtk_window() const { return m_window; }
    WebWindow* opener() const { return m_opener; }
    const WindowSpec& spec() const { return m_spec; }
    // Expires when this object is freed: work queued for the window checks it first.
    std::weak_ptr<int> alive() const { return m_alive; }

private:
    static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> done(
            static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
            std::string text = error != nullptr ? error->message : "the script failed";
            if (error) g_error_free(error);
            (*done)(std::unexpected(text));
            return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*done)(text);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        self->m_app.impl().on_invoke(*self, value, reply);
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return self->decide_response(decision);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string url = uri != nullptr ? uri : "";
        bool allowed = true;
        try {
            for (const Plugin& plugin : self->m_app.impl().composition.plugins)
                if (allowed && plugin.navigation) allowed = plugin.navigation(*self, url);
            if (allowed && self->m_spec.navigation) allowed = self->m_spec.navigation(*self, url);
        } catch (...) {
            platform::failures::report_current("shell: a navigation hook failed");
            allowed = false;
        }
        if (allowed) {
            // Only a navigation that goes on is one: a refused one must never speak for a page's document or
            // download later.
            navigations::note(self->m_view, action);
            // The view still shows the old address when the load starts; the hooks want the new one.
            self->m_starting_url = url;
            return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // The engine's `window.open`: the hook builds the window or refuses. The answer must be a new web view
    // related to this one that nothing has loaded yet, or nothing.
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (!self->m_spec.new_window) return nullptr;
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        NewWindowRequest request;
        request.url = uri != nullptr ? uri : "";
        request.opener = self;
        request.platform_related_view = view;
        request.gesture = navigations::by_person(view, action);
        Window* made = nullptr;
        // A window that the hook loads the address in, instead of a new one, loads it for the person when the
        // person's click or key opened it.
        persons_open = request.gesture;
        try {
            made = self->m_spec.new_window(*self, request);
        } catch (...) {
            platform::failures::report_current("shell: the new-window hook failed");
            made = nullptr;
        }
        persons_open = false;
        if (made == nullptr) return nullptr;
        auto* window = static_cast<WebWindow*>(made);
        if (window->m_view == nullptr || !window->m_opened) return nullptr;
        navigations::opened_by(window->m_view, view, self->url());
        return GTK_WIDGET(window->m_view);
    }

    static void on_ready_to_show(WebKitWebView* view, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (self->m_window == nullptr) return;
        GdkRectangle geometry{};
        webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
        window_rules::follow_page(GTK_WINDOW(self->m_window), self->m_spec, geometry);
        window_rules::open(GTK_WINDOW(self->m_window), self->m_spec);
    }

    // A page without a title leaves the window's own.
    static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        const char* title = webkit_web_view_get_title(view);
        if (self->m_window != nullptr && title != nullptr && *title != '\0')
            gtk_window_set_title(GTK_WINDOW(self->m_window), title);
    }

    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (!self->m_spec.media_capture || !WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        std::vector<CaptureKind> kinds;
        if (webkit_user_media_permission_is_for_audio_device(media)) kinds.push_back(CaptureKind::microphone);
        if (webkit_user_media_permission_is_for_video_device(media)) kinds.push_back(CaptureKind::camera);
        // Screen capture and anything else keep the engine's own answer.
        if (kinds.empty() || webkit_user_media_permission_is_for_display_device(media)) return FALSE;
        CaptureDecision decision = CaptureDecision::grant;
        try {
            for (CaptureKind kind : kinds) {
                CaptureDecision one = self->m_spec.media_capture(*self, kind);
                if (one == CaptureDecision::deny) decision = CaptureDecision::deny;
                else if (one == CaptureDecision::prompt && decision == CaptureDecision::grant)
                    decision = CaptureDecision::prompt;
            }
        } catch (...) {
            platform::failures::report_current("shell: the media-capture hook failed");
            decision = CaptureDecision::deny;
        }
        if (decision == CaptureDecision::prompt) return FALSE;
        if (decision == CaptureDecision::grant) webkit_permission_request_allow(request);
        else webkit_permission_request_deny(request);
        return TRUE;
    }

    // The engine says which frame a navigation is for only once its document arrives, and who started it only
    // through the request's Referer: a document for the top frame is looked up among the navigations noted as
    // they started (the last navigation to an address decides).
    gboolean decide_response(WebKitPolicyDecision* decision) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        std::string url = uri != nullptr ? uri : "";
        const char* asked = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        std::optional<navigations::Navigation> started = navigations::find(m_view, url);
        if (!started && asked != nullptr) started = navigations::find(m_view, asked);
        TopFrameStart start;
        if (started) {
            start.persons = started->gesture || started->again;
            start.started_by = started->referrer;
            start.top = started->top;
        }
        bool allowed = true;
        try {
            if (m_spec.top_frame_document) allowed = m_spec.top_frame_document(*this, url, start);
        } catch (...) {
            platform::failures::report_current("shell: a top-frame hook failed");
            allowed = false;
        }
        if (allowed) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (event == WEBKIT_LOAD_COMMITTED) self->m_has_document = true;
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
        PageLoad load = event == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished;
        std::string url =
            load == PageLoad::Started && !self->m_starting_url.empty() ? self->m_starting_url : self->url();
        self->m_starting_url.clear();
        for (const Plugin& plugin : self->m_app.impl().composition.plugins) {
            if (!plugin.page_load) continue;
            try {
                plugin.page_load(*self, url, load);
            } catch (...) {
                platform::failures::report_current(fmt::format("shell: the page-load hook of {} failed", plugin.name));
            }
        }
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
        if (error != nullptr && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                 g_error_matches(error, WEBKIT_POLICY_ERROR,
                                                 WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)))
            return FALSE;
        auto* self = static_cast<WebWindow*>(data);
        try {
            self->m_spec.load_failed(*self, failing_uri != nullptr ? failing_uri : "",
                                     error != nullptr && error->message != nullptr ? error->message : "");
        } catch (...) {
            platform::failures::report_current("shell: the load-failed hook failed");
        }
        // The engine still shows its own error page.
        return FALSE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        RunEvent event;
        event.kind = RunEvent::Kind::CloseRequested;
        event.label = self->m_spec.label;
        self->m_app.dispatch_run_event(event);
        return event.prevented ? TRUE : FALSE;
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        RunEvent event;
        event.kind = RunEvent::Kind::WindowFocused;
        event.label = self->m_spec.label;
        self->m_app.dispatch_run_event(event);
        return FALSE;
    }

    // A window that closes or hides holding the keyboard hands it back to the window whose page opened it,
    // else to the main window; the main window hands it to nobody.
    static void on_unmap(GtkWidget* widget, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (self->m_spec.label == "main") return;
        GtkWidget* heir = nullptr;
        for (const auto& window : self->m_app.impl().windows)
            if (window.get() == self->m_opener && window->m_window != nullptr &&
                gtk_widget_get_mapped(window->m_window))
                heir = window->m_window;
        if (heir == nullptr)
            if (auto* main = static_cast<WebWindow*>(self->m_app.window("main")); main != nullptr) heir = main->m_window;
        window_rules::hand_back_keyboard(GTK_WINDOW(widget), heir != nullptr ? GTK_WINDOW(heir) : nullptr);
    }

    // Whether the engine hands the pages' frames to this process in shared memory rather than as GPU
    // buffers. It takes GPU buffers only from a render node that the display can take them from too (an X
    // server with DRI3); otherwise (Xvfb, no GPU), or when told so, it copies each frame through shared
    // memory. Told to draw no frames of its own, it draws the page in this process, with neither.
    static bool pages_in_shared_memory() {
        static const bool shared = [] {
            if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr ||
                g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr)
                return false;
            if (g_getenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM") != nullptr) return true;
            GdkDisplay* display = gdk_display_get_default();
            if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
                int opcode = 0, event = 0, error = 0;
                if (!XQueryExtension(gdk_x11_display_get_xdisplay(display), "DRI3", &opcode, &event, &error))
                    return true;
            }
            GDir* nodes = g_dir_open("/dev/dri", 0, nullptr);
            if (nodes == nullptr) return true;
            bool render_node = false;
            while (const char* name = g_dir_read_name(nodes)) {
                std::string path = std::string("/dev/dri/") + name;
                if (g_str_has_prefix(name, "renderD") && ::access(path.c_str(), R_OK | W_OK) == 0) render_node = true;
            }
            g_dir_close(nodes);
            return !render_node;
        }();
        return shared;
    }

    // Where the page comes in shared memory, the engine mirrors the drawn area upside down before it
    // paints: a redraw of only a part of the view, as when a menu or another window leaves it, paints
    // nothing there and the window's plain background stays. Such a part is redrawn whole on the next
    // frame, where the mirror is harmless.
    static gboolean on_draw_part(GtkWidget* view, cairo_t* cr, gpointer) {
        GdkRectangle drawn;
        if (gdk_cairo_get_clip_rectangle(cr, &drawn) &&
            (drawn.x > 0 || drawn.y > 0 || drawn.width < gtk_widget_get_allocated_width(view) ||
             drawn.height < gtk_widget_get_allocated_height(view)))
            gtk_widget_queue_draw(view);
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        // The page is gone with its window: nothing of it may reach this object any more.
        self->m_first_click.detach();
        if (self->m_manager) g_signal_handlers_disconnect_by_data(self->m_manager, self);
        if (self->m_view) g_signal_handlers_disconnect_by_data(self->m_view, self);
        self->m_window = nullptr;
        self->m_view = nullptr;
        self->m_menu_bar = nullptr;
        RunEvent event;
        event.kind = RunEvent::Kind::WindowDestroyed;
        event.label = self->m_spec.label;
        App& app = self->m_app;
        app.dispatch_run_event(event);
        // Freed on the next turn: GTK is still inside this window's signal emission.
        run_on_main([life = std::weak_ptr<int>(app.impl().life), &app, self] {
            if (life.lock()) app.impl().remove_window(self);
        });
    }

    App& m_app;
    WindowSpec m_spec;
    WebKitUserContentManager* m_manager = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_box = nullptr;
    GtkWidget* m_menu_bar = nullptr;
    GtkAccelGroup* m_keys = nullptr;  // the menu bar's accelerators, attached to the window
    std::string m_starting_url;
    bool m_opened = false;
    bool m_has_document = false;  // a load of the page's own has committed
    // Which click is the page's while the window is not the active one (unless the window takes the first click).
    window_rules::FirstClick m_first_click;
    WebWindow* m_opener = nullptr;  // the window whose page opened this one; compare only, it may be gone
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

GtkWindow* top_of(Window* window) {
    GtkWidget* top = window != nullptr ? static_cast<WebWindow*>(window)->gtk_window() : nullptr;
    return top != nullptr ? GTK_WINDOW(top) : nullptr;
}

// The desktop's own chooser (through its portal when there is one); a folder choice starts in the home
// folder, the only place whose folders the agent accepts. It is listed in `running` while it shows.
std::optional<fs::path> choose(Window* parent, const std::string& title, GtkFileChooserAction action,
                               std::vector<GtkNativeDialog*>& running) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), top_of(parent), action, "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER)
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    std::optional<fs::path> chosen;
    running.push_back(GTK_NATIVE_DIALOG(dialog));
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::erase(running, GTK_NATIVE_DIALOG(dialog));
    if (response == GTK_RESPONSE_ACCEPT) {
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (name != nullptr) chosen = fs::path(name);
        g_free(name);
    }
    g_object_unref(dialog);
    return chosen;
}

// The reply of one invoke, released on the main thread whichever thread drops the last copy.
struct PendingReply {
    explicit PendingReply(WebKitScriptMessageReply* r) : reply(r) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    WebKitScriptMessageReply* reply;
    ~PendingReply() {
        auto release = [reply = reply] { webkit_script_message_reply_unref(reply); };
        if (is_main_thread()) release();
        else run_on_main(release);
    }
};

// An answer goes back as the text of the reply's error message, which the engine carries as it is and which
// the bridge reads as the answer. A reply's value would have to be made in a JavaScript context, and no
// context is safe for an answer that comes later: the one the message came in is the engine's own, which it
// drops once idle and makes anew, and a value made in any context but the engine's current one (that dropped
// one, or one of the shell's own) corrupts the engine's memory: double frees, crashes in its string table.
// The engine takes only UTF-8: an invalid byte becomes U+FFFD.
void send_answer(WebKitScriptMessageReply* reply, const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
        return;
    }
    char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    webkit_script_message_reply_return_error_message(reply, valid);
    g_free(valid);
}

// Mesa writes its shader cache on a thread of the lowest priority (nice 19), and of a process's threads the
// last to end takes its memory apart. At the program's exit that thread was the last one, so on a busy
// machine the exit, its work long done, waited seconds (ten and more with ten busy processes a core) for the
// processor time that thread never got. The shell itself draws little: it makes its graphics without a
// shader cache. The web engine's pages keep theirs: once the shell's graphics are made, the switch says
// "false" for the page processes the engine starts from then on. Both are set for this process alone: every
// other program the shell starts gets the person's environment, without the switch. Mesa reads the switch's
// older name when the new one is unset, so either name set is the person's setting, which stands.
constexpr const char* shader_cache_switch = "MESA_SHADER_CACHE_DISABLE";
constexpr const char* older_shader_cache_switch = "MESA_GLSL_CACHE_DISABLE";
bool shader_cache_switched = false;

void give_pages_their_shader_cache() {
    if (shader_cache_switched) platform::environment::set_for_this_process_only(shader_cache_switch, "false");
    shader_cache_switched = false;
}

// The bridge sends no body past the shell's limits, but a body of text may take up to three bytes for each
// of its characters; a message larger than that cannot come from the bridge and is not even read.
constexpr size_t max_message_bytes = 3 * max_arguments_bytes + 1024 * 1024;

}  // namespace

WebKitWebContext* App::Impl::ensure_web_context() {
    if (web_context) return web_context;
    // The stores keep the folders that the data move fills, so a moved profile is the one in use.
    fs::path home = platform::paths::home_folder();
    fs::path data = platform::paths::web_data_folder(home, context.identifier);
    fs::path cache = platform::paths::http_storage_folder(home, context.identifier);
    fs::path cookies = platform::paths::cookie_file(home, context.identifier);
    std::error_code error;
    fs::create_directories(data, error);
    fs::create_directories(cache, error);
    fs::create_directories(cookies.parent_path(), error);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    // The engine and GTK have made their graphics by now (the network process, which draws nothing, is
    // already running): the pages to come make theirs with a shader cache.
    give_pages_their_shader_cache();
    g_object_unref(manager);
    apply_spell_checking();
    return web_context;
}

namespace {

// Gives the engine a dictionary to check spelling with: the interface's language when one is installed for
// it, else American English, else whichever the engine finds. The engine keeps a language only when it has
// its dictionary, which is how each is tried. False, with a line in the log, when there is none at all.
bool load_spelling_dictionary(WebKitWebContext* context) {
    std::vector<std::string> wanted;
    for (const gchar* const* names = g_get_language_names(); *names != nullptr; ++names) {
        std::string name = *names;
        name = name.substr(0, name.find_first_of(".@"));
        // The C locale, in all its spellings ("C.UTF-8", "POSIX"), names no language.
        if (name == "C" || name == "POSIX" || std::find(wanted.begin(), wanted.end(), name) != wanted.end()) continue;
        wanted.push_back(std::move(name));
    }
    if (std::find(wanted.begin(), wanted.end(), "en_US") == wanted.end()) wanted.emplace_back("en_US");
    // No language at all: the engine takes one of the installed dictionaries.
    wanted.emplace_back();
    for (const std::string& language : wanted) {
        const gchar* languages[] = {language.empty() ? nullptr : language.c_str(), nullptr};
        webkit_web_context_set_spell_checking_languages(context, languages);
        if (webkit_web_context_get_spell_checking_languages(context) != nullptr) return true;
    }
    platform::failures::report(
        "spelling: no dictionary is installed for any language (such as hunspell-en-us), so "
        "Check Spelling While Typing is off");
    return false;
}

}  // namespace

void App::Impl::apply_spell_checking() {
    if (!web_context) return;
    // Checking without a dictionary would mark nothing while the menu says it checks.
    if (spell_checking && !load_spelling_dictionary(web_context)) spell_checking = false;
    webkit_web_context_set_spell_checking_enabled(web_context, spell_checking);
}

void App::Impl::on_invoke(WebWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply));
    Responder responder([pending](bool ok, std::string payload) {
        auto send = [pending, text = reply_text(ok, payload)] { send_answer(pending->reply, text); };
        if (is_main_thread()) send();
        else run_on_main(send);
    });

    if (!jsc_value_is_string(value)) {
        responder.reject("the invoke is not readable");
        return;
    }
    char* raw = jsc_value_to_string(value);
    std::string text = raw != nullptr ? raw : "";
    g_free(raw);
    if (text.size() > max_message_bytes) {
        responder.reject("the invoke is too large");
        return;
    }
    reader.push([this, text = std::move(text), responder, label = window.label(), target = window.alive(),
                 from = &window, life = std::weak_ptr<int>(life)] {
        std::expected<Invoke, std::string> read = read_bridge_message(text);
        if (!read) {
            responder.reject(read.error());
            return;
        }
        read->window_label = label;
        read->responder = responder;
        run_on_main([this, invoke = std::move(*read), target, from, life]() mutable {
            // A window that went meanwhile takes its invokes along; they answer that there was no answer.
            if (!life.lock() || !target.lock() || from->gtk_window() == nullptr) return;
            WebWindow* sender = sender_of(*from, invoke.url);
            if (sender == nullptr) return invoke.responder.reject("the calling page is gone");
            invoke.window_label = sender->label();
            dispatch_invoke(*sender, std::move(invoke));
        });
    });
}

// A page opened by another runs with its opener's content as well as its own, and the engine delivers its
// messages to the opener's handler. The sender is the window opened from the receiver (or from one it
// opened) that shows the calling document, before the receiver itself: a page that shows the receiver's
// address in a window of its own never speaks for the receiver. None shows it: nobody (the page is gone).
WebWindow* App::Impl::sender_of(WebWindow& receiver, const std::string& address) {
    auto held = [this](WebWindow* window) {
        return std::any_of(windows.begin(), windows.end(),
                           [window](const std::unique_ptr<WebWindow>& one) { return one.get() == window; });
    };
    for (auto& window : windows) {
        if (window.get() == &receiver || window->gtk_window() == nullptr || window->url() != address) continue;
        for (WebWindow* opener = window->opener(); opener != nullptr && held(opener); opener = opener->opener())
            if (opener == &receiver) return window.get();
    }
    return receiver.url() == address ? &receiver : nullptr;
}

void App::Impl::dispatch_invoke(WebWindow& window, Invoke invoke) {
    const Responder responder = invoke.responder;
    auto refuse = [&](std::string why) { responder.reject(std::move(why)); };

    // The dialog facility's own commands.
    if (composition.dialog_facility && invoke.command.starts_with("plugin:dialog|")) {
        auto text_arg = invoke.text("message");
        if (!text_arg) {
            refuse(text_arg.error());
            return;
        }
        WebKitWebView* view = nullptr;
        window.with_web_view([&view](void* platform_view) { view = static_cast<WebKitWebView*>(platform_view); });
        if (invoke.command == "plugin:dialog|message") {
            page_questions::tell(view, top_of(&window), context.product_name, *text_arg);
            responder.resolve(nullptr);
            return;
        }
        if (invoke.command == "plugin:dialog|confirm") {
            page_questions::ask(view, top_of(&window), context.product_name, *text_arg,
                                [responder](bool yes) { responder.resolve(yes); });
            return;
        }
    }

    bool taken = false;
    const std::string command = invoke.command;
    if (composition.invoke_handler) {
        try {
            // Moved, not copied: the arguments may be megabytes.
            taken = composition.invoke_handler(std::move(invoke));
        } catch (const std::exception& failure) {
            responder.reject(failure.what());
            return;
        } catch (...) {
            responder.reject("the command failed");
            return;
        }
    }
    if (!taken) responder.reject(not_found_error(command));
}

void App::Impl::remove_window(WebWindow* window) {
    std::erase_if(windows, [window](const std::unique_ptr<WebWindow>& held) { return held.get() == window; });
    // The last window gone ends the application, as closing its last window does anywhere.
    if (windows.empty() && loop_running) self->exit(0);
}

void App::Impl::finish_exit(int code) {
    RunEvent event;
    event.kind = RunEvent::Kind::ExitRequested;
    event.exit_code = code;
    self->dispatch_run_event(event);
    if (event.prevented) {
        exiting = false;
        return;
    }
    exit_code = code;
    // A launch from now on waits for this one's end, then starts.
    platform::instance::let_go();
    // Asked before the loop runs (from a setup hook): the loop then does not start at all.
    if (loop_running) gtk_main_quit();
    else quit_before_loop = true;
    // A chooser's own loop would hold the end until the person answered it: hidden, it ends as cancelled.
    for (GtkNativeDialog* dialog : std::vector<GtkNativeDialog*>(choosing)) gtk_native_dialog_hide(dialog);
}

// The views go first, then the web context, each the ordinary way: the engine writes what a page stored
// when the page's process goes and when its network process ends.
void App::Impl::end_web_engine() {
    queue_closed = true;
    for (auto& window : windows) window->detach_and_destroy();
    windows.clear();
    if (!web_context) return;
    engine_end::end(std::exchange(web_context, nullptr), [this] { return hurried.load(); });
}

App::App(Context context, Composition composition) : m_impl(std::make_unique<Impl>()) {
    m_impl->self = this;
    m_impl->context = std::move(context);
    m_impl->composition = std::move(composition);
}

App::~App() {
    m_impl->reader.stop();
    m_impl->life.reset();
    // The windows go without telling anyone: no hook runs while the application is being taken apart.
    for (auto& window : m_impl->windows) window->detach_and_destroy();
    m_impl->windows.clear();
    if (m_impl->web_context) g_object_unref(m_impl->web_context);
}

const Context& App::context() const { return m_impl->context; }
const Composition& App::composition() const { return m_impl->composition; }
App::Impl& App::impl() { return *m_impl; }

std::expected<void, std::string> App::run_setup_hooks() {
    for (const Plugin& plugin : m_impl->composition.plugins) {
        if (!plugin.setup) continue;
        auto done = plugin.setup(*this);
        if (!done) return std::unexpected(fmt::format("plugin {} failed to set up: {}", plugin.name, done.error()));
    }
    if (m_impl->composition.setup) return m_impl->composition.setup(*this);
    return {};
}

Window* App::window(std::string_view label) {
    for (auto& window : m_impl->windows)
        if (window->label() == label && window->gtk_window() != nullptr) return window.get();
    return nullptr;
}

std::vector<Window*> App::windows() {
    std::vector<Window*> out;
    for (auto& window : m_impl->windows)
        if (window->gtk_window() != nullptr) out.push_back(window.get());
    return out;
}

std::expected<Window*, std::string> App::create_window(WindowSpec spec) {
    if (!is_main_thread()) return std::unexpected("windows are made on the main thread");
    if (window(spec.label) != nullptr) return std::unexpected(fmt::format("a window labelled {} exists", spec.label));
    auto made = std::make_unique<WebWindow>(*this, std::move(spec));
    if (auto created = made->create(); !created) return std::unexpected(created.error());
    WebWindow* window = made.get();
    m_impl->windows.push_back(std::move(made));
    for (const Plugin& plugin : m_impl->composition.plugins) {
        if (!plugin.window_created) continue;
        try {
            plugin.window_created(*window);
        } catch (...) {
            platform::failures::report_current(fmt::format("shell: the window-created hook of {} failed", plugin.name));
        }
    }
    return window;
}

void App::set_spell_checking(bool enabled) {
    m_impl->spell_checking = enabled;
    m_impl->apply_spell_checking();
}

bool App::spell_checking() const { return m_impl->spell_checking; }

void App::set_smart_insert_delete(bool enabled) {
    m_impl->smart_insert_delete = enabled;
    for (Window* window : windows())
        window->with_web_view([enabled](void* view) {
            if (view != nullptr) apply_smart_insert_delete(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), enabled);
        });
}

bool App::smart_insert_delete() const { return m_impl->smart_insert_delete; }

std::expected<void, std::string> App::set_menu_bar(std::vector<Menu> menus) {
    m_impl->menus = std::move(menus);
    for (auto& window : m_impl->windows)
        if (window->gtk_window() != nullptr) window->set_menus(m_impl->menus);
    return {};
}

const std::vector<Menu>& App::menu_bar() const { return m_impl->menus; }

void App::exit(int code) {
    if (!is_main_thread()) {
        run_on_main([life = std::weak_ptr<int>(m_impl->life), this, code] {
            if (life.lock()) exit(code);
        });
        return;
    }
    if (m_impl->exiting.exchange(true)) return;
    m_impl->finish_exit(code);
}

void App::hurry_end() {
    m_impl->hurried = true;
    // The end's wait sleeps in the loop until something happens: this is what happened.
    g_main_context_wakeup(nullptr);
}

int App::run() {
    // A loop that ended before this one: its waiters have gone, and this loop serves the new ones.
    set_loop_ended(false);
    queue_closed = false;
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    dispatch_run_event(ready);
    // The X server that ends under the program (the X session's end) ends it the ordinary way, as a stop
    // signal does: its pages' stores are closed, its engine and its children are ended before it goes.
    platform::x_server_end::watch([life = std::weak_ptr<int>(m_impl->life), this](const std::string& display) {
        run_on_main([life, this, display] {
            platform::failures::report(fmt::format("shell: the X server of display {} has ended: the program ends", display));
            if (life.lock()) exit(0);
        });
    });
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display))
        platform::x_server_end::survive(gdk_x11_display_get_xdisplay(display));
    m_impl->loop_running = true;
    if (!m_impl->quit_before_loop) gtk_main();
    m_impl->loop_running = false;
    // Before the exit hooks: one may join a thread that waits for the loop.
    set_loop_ended(true);
    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::Exit;
    exit_event.exit_code = m_impl->exit_code;
    dispatch_run_event(exit_event);
    m_impl->end_web_engine();
    return m_impl->exit_code;
}

void App::dispatch_run_event(RunEvent& event) {
    for (const Plugin& plugin : m_impl->composition.plugins) {
        if (!plugin.run_event) continue;
        try {
            plugin.run_event(*this, event);
        } catch (...) {
            platform::failures::report_current(fmt::format("shell: the run-event hook of {} failed", plugin.name));
        }
    }
}

void App::message_dialog(Window* parent, const std::string& title, const std::string& text) {
    GtkWidget* dialog = message_boxes::message_box(top_of(parent), GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                                   m_impl->context.product_name, title, text);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    message_boxes::show_focused(dialog);
}

void App::confirm_dialog(Window* parent, const std::string& title, const std::string& text,
                         std::function<void(bool)> done, const std::string& yes_label, const std::string& no_label) {
    message_boxes::show_focused(message_boxes::question_box(top_of(parent), m_impl->context.product_name, title, text,
                                                            std::move(done), yes_label, no_label));
}

bool confirm_and_wait(App& app, const std::string& parent, const std::string& title, const std::string& text,
                      const std::string& yes_label, const std::string& no_label) {
    if (is_main_thread()) return false;
    // The answer, kept under the loop's end lock, whose change wakes the asker also when the loop ends.
    LoopEnd& end = loop_end();
    auto answer = std::make_shared<std::optional<bool>>();
    auto answered = [answer, &end](bool yes) {
        {
            std::scoped_lock hold(end.lock);
            if (!*answer) *answer = yes;
        }
        end.changed.notify_all();
    };
    run_on_main([life = std::weak_ptr<int>(app.impl().life), &app, parent, title, text, yes_label, no_label, answered] {
        if (!life.lock()) return answered(false);
        try {
            app.confirm_dialog(parent.empty() ? nullptr : app.window(parent), title, text, answered, yes_label,
                               no_label);
        } catch (...) {
            platform::failures::report_current("shell: a question failed");
            answered(false);
        }
    });
    std::unique_lock hold(end.lock);
    end.changed.wait(hold, [&] { return answer->has_value() || end.ended; });
    return answer->value_or(false);
}

std::optional<fs::path> App::choose_folder(Window* parent, const std::string& title) {
    if (m_impl->exiting) return std::nullopt;
    return choose(parent, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, m_impl->choosing);
}

std::optional<fs::path> App::choose_file(Window* parent, const std::string& title) {
    if (m_impl->exiting) return std::nullopt;
    return choose(parent, title, GTK_FILE_CHOOSER_ACTION_OPEN, m_impl->choosing);
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(Context context) {
    built_on() = std::this_thread::get_id();
    // Screen capture, input and the consent's judging of presses by the server's time are X11's: on a
    // Wayland desktop the windows go through XWayland too.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(fmt::format(
            "{}: {}'s windows need an X display (on a Wayland desktop, XWayland's)",
            display != nullptr && *display != '\0' ? fmt::format("the X display «{}» cannot be opened", display)
                                                    : std::string("no X display (DISPLAY is not set)"),
            context.product_name));
    }
    auto app = std::make_unique<App>(std::move(context), std::move(m_composition));
    if (auto done = app->run_setup_hooks(); !done) return std::unexpected(done.error());
    return app;
}

std::string version_text() {
    return fmt::format("{} (GTK {}.{}.{}, WebKitGTK {}.{}.{})", "1.0", gtk_get_major_version(), gtk_get_minor_version(),
                       gtk_get_micro_version(), webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
}

std::expected<void, std::string> run_on_main(std::function<void()> body) {
    auto* held = new std::function<void()>(std::move(body));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, held, free_queued);
    return {};
}

std::expected<void, std::string> run_and_wait(std::function<void()> body) {
    if (is_main_thread()) return std::unexpected("run_and_wait on the main thread would wait for itself");
    enum class Stage { queued, running, done, abandoned };
    auto stage = std::make_shared<Stage>(Stage::queued);
    LoopEnd& end = loop_end();
    run_on_main([body = std::move(body), stage, &end] {
        {
            std::scoped_lock hold(end.lock);
            // Its caller gave up on it, and what it refers to may be gone.
            if (*stage == Stage::abandoned) return;
            *stage = Stage::running;
        }
        try {
            body();
        } catch (...) {
            platform::failures::report_current("shell: a closure run and waited for failed");
        }
        {
            std::scoped_lock hold(end.lock);
            *stage = Stage::done;
        }
        end.changed.notify_all();
    });
    std::unique_lock hold(end.lock);
    // A closure that has begun runs to its end on the main thread; only one still queued is given up.
    end.changed.wait(hold, [&] { return *stage == Stage::done || (end.ended && *stage == Stage::queued); });
    if (*stage == Stage::done) return {};
    *stage = Stage::abandoned;
    return std::unexpected("the main loop has ended");
}

void prepare_process() {
    // GDK takes its backend from GDK_BACKEND before the backends it is allowed, and finds no display at all
    // when the person's value names none of those ("wayland", as some Wayland desktops' guides set it). The
    // windows are X11's whatever the person's desktop prefers; the programs the shell starts get the person's
    // value.
    constexpr const char* gdk_backend = "GDK_BACKEND";
    if (const char* backend = std::getenv(gdk_backend); backend != nullptr && std::string_view(backend) != "x11")
        platform::environment::set_for_this_process_only(gdk_backend, "x11");
    // A person's own setting stands, whichever it is and under either name.
    if (std::getenv(shader_cache_switch) != nullptr || std::getenv(older_shader_cache_switch) != nullptr) return;
    platform::environment::set_for_this_process_only(shader_cache_switch, "true");
    shader_cache_switched = true;
}

bool is_main_thread() {
    const std::thread::id built = built_on().load();
    if (built != std::thread::id()) return std::this_thread::get_id() == built;
    // Before a build, the process's first thread, where main runs: were it whichever thread asked first, a
    // worker that asked before it could take main-thread-only work on itself.
    return ::gettid() == ::getpid();
}

}  // namespace shell
