// The page view's hooks on WebKitGTK 4.1: the web view's "close" and "script-dialog" signals, its window
// properties' geometry, the toplevel's focus and the web context's downloads. Main loop only.
#include "platform/page_view.hpp"

#include "platform/linux/navigations_webkit.hpp"
#include "platform/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace platform::page_view {
namespace {

constexpr const char* label_key = "murmurly-label";
constexpr const char* download_key = "murmurly-download";
constexpr const char* failed_key = "murmurly-download-failed";
constexpr const char* context_key = "murmurly-downloads";
constexpr const char* attached_key = "murmurly-page-view";
// The script world a close speaks to the page from: the page's own scripts cannot reach into it.
constexpr const char* close_world = "murmurly-close";

// A script's window.close() runs the engine's close, which asks the page's beforeunload and, once that
// agrees, marks the page as closing before the window hears of it: window.closed reads true and the page's
// loads in flight fail, even when the window then refuses to go. Another origin always gets the engine's own
// close, whatever the page set. So a window that scripts may not close stops their close at its
// beforeunload, the first handler of it, in the close world: the engine's own navigations fire it with no
// script below, a script's close runs under that script. The handler keeps the page's own handlers out of it
// and marks its question with a text nobody outside this world knows; the window answers that question
// "stay". A close that the shell itself asks (try_close) says so first. A window opened by a page runs its
// opener's scripts in its first document: one with an opener may be closed by its page, so the guard lets
// it be.
constexpr const char* close_guard_script = R"(
(function (mark) {
  window.addEventListener("beforeunload", function (event) {
    if (window.murmurlyOwnClose || window.opener !== null) return;
    if (String(new Error().stack).split("\n").length < 2) return;
    event.stopImmediatePropagation();
    event.preventDefault();
    event.returnValue = mark;
  }, true);
}))";

// What every signal of one window's page needs; each connection holds it.
struct Attached {
    shell::App* app = nullptr;
    std::string label;
    std::shared_ptr<const Hooks> hooks;
    WebKitWebView* view = nullptr;
    // The engine sets the geometry and the focus of a page's window while it builds it; only what the page
    // asks once its window shows is the page's own wish.
    bool mapped = false;
    // A close is waiting for the page's answer, and whether the page put its question meanwhile.
    bool closing = false;
    bool asked = false;
    // The question text by which the window's guard marks a script's close that it refuses; empty: scripts
    // may close the window.
    std::string refusal;
};
using Held = std::shared_ptr<Attached>;

void free_held(gpointer data, GClosure*) { delete static_cast<Held*>(data); }

template <typename Callback>
void connect(gpointer instance, const char* signal, Callback callback, const Held& held) {
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), new Held(held), free_held, GConnectFlags(0));
}

WebKitWebView* view_of(shell::Window& window) {
    WebKitWebView* view = nullptr;
    window.with_web_view([&](void* platform_view) {
        if (platform_view != nullptr) view = WEBKIT_WEB_VIEW(platform_view);
    });
    return view;
}

GtkWindow* toplevel_of(shell::Window& window) {
    WebKitWebView* view = view_of(window);
    if (view == nullptr) return nullptr;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

GdkWindowState state_of(shell::Window& window) {
    GtkWindow* top = toplevel_of(window);
    GdkWindow* gdk = top != nullptr ? gtk_widget_get_window(GTK_WIDGET(top)) : nullptr;
    return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

void on_close(WebKitWebView*, gpointer data) {
    Attached& self = **static_cast<Held*>(data);
    if (self.hooks->page_closed) self.hooks->page_closed(*self.app, self.label);
}

// The engine's dialog, kept until the person answers; an answer that never comes lets the page go, as a
// page whose question cannot be shown may. The answer reaches the engine on a later turn of the loop: the
// engine must not see its dialog closed while it is still asking for it to be shown.
class PendingDialog {
public:
    explicit PendingDialog(WebKitScriptDialog* dialog) : m_dialog(webkit_script_dialog_ref(dialog)) {}
    PendingDialog(const PendingDialog&) = delete;
    PendingDialog& operator=(const PendingDialog&) = delete;
    ~PendingDialog() { answer(true); }

    void answer(bool leave) {
        WebKitScriptDialog* dialog = std::exchange(m_dialog, nullptr);
        if (dialog == nullptr) return;
        (void)shell::run_on_main([dialog, leave] {
            webkit_script_dialog_confirm_set_confirmed(dialog, leave);
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
        });
    }

private:
    WebKitScriptDialog* m_dialog;
};

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    Attached& self = **static_cast<Held*>(data);
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    const char* message = webkit_script_dialog_get_message(dialog);
    if (!self.refusal.empty() && message != nullptr && self.refusal == message) {
        // A script's close of a window that scripts may not close: the page stays, untouched.
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        return TRUE;
    }
    if (!self.hooks->before_unload) return FALSE;
    if (self.closing) self.asked = true;
    auto pending = std::make_shared<PendingDialog>(dialog);
    self.hooks->before_unload(*self.app, self.label, [pending](bool leave) { pending->answer(leave); });
    return TRUE;
}

void on_geometry(WebKitWindowProperties* properties, GParamSpec*, gpointer data) {
    Attached& self = **static_cast<Held*>(data);
    if (!self.mapped || !self.hooks->frame_asked) return;
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(properties, &geometry);
    self.hooks->frame_asked(*self.app, self.label, Frame{geometry.x, geometry.y, geometry.width, geometry.height});
}

void on_map(GtkWidget*, gpointer data) { (*static_cast<Held*>(data))->mapped = true; }

// The engine answers a page's window.focus() by focusing the web view; when that happens while its window
// is not the active one, the page asked for its window. The focus that the window gives its web view as it
// first shows (it had none before) is no page's asking: a window shown in the background stays there.
void on_set_focus(GtkWindow* window, GtkWidget* focus, gpointer data) {
    Attached& self = **static_cast<Held*>(data);
    if (!self.mapped || focus != GTK_WIDGET(self.view) || gtk_window_is_active(window)) return;
    if (gtk_window_get_focus(window) == nullptr) return;
    if (self.hooks->page_focused) self.hooks->page_focused(*self.app, self.label);
}

// ---- downloads ----

std::string label_of_download(WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    const char* label =
        view != nullptr ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), label_key)) : nullptr;
    return label != nullptr ? label : "";
}

uint64_t number_of(WebKitDownload* download) {
    return reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(download), download_key));
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
    Attached& self = **static_cast<Held*>(data);
    std::optional<std::filesystem::path> path;
    if (self.hooks->download_destination)
        path = self.hooks->download_destination(number_of(download), label_of_download(download),
                                                suggested != nullptr ? suggested : "");
    gchar* uri = path ? g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr;
    if (uri == nullptr) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // The file was made empty for this download, so that no other could take its name.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
    g_object_set_data(G_OBJECT(download), failed_key, GINT_TO_POINTER(1));
}

void on_download_finished(WebKitDownload* download, gpointer data) {
    Attached& self = **static_cast<Held*>(data);
    bool ok = g_object_get_data(G_OBJECT(download), failed_key) == nullptr;
    if (self.hooks->download_finished)
        self.hooks->download_finished(*self.app, number_of(download), label_of_download(download), ok);
}

// Whether the window's application lets the download start; the navigation that led to it is used up.
bool allowed(WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* held = view != nullptr ? static_cast<Held*>(g_object_get_data(G_OBJECT(view), attached_key)) : nullptr;
    if (held == nullptr || !(*held)->hooks->download_allowed) return true;
    Attached& self = **held;
    WebKitURIRequest* request = webkit_download_get_request(download);
    DownloadStart start;
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    start.url = uri != nullptr ? uri : "";
    SoupMessageHeaders* headers = request != nullptr ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* referrer = headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    start.referrer = referrer != nullptr ? referrer : "";
    if (std::optional<navigations::Navigation> navigation = navigations::take(view, start.url))
        start.gesture = navigation->gesture;
    return self.hooks->download_allowed(self.label, start);
}

// The engine's own answer would save the file in the download folder: a refused download gets none.
gboolean on_refused_destination(WebKitDownload* download, const gchar*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    if (!allowed(download)) {
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_refused_destination), nullptr);
        webkit_download_cancel(download);
        return;
    }
    static std::atomic<uint64_t> next{1};
    g_object_set_data(G_OBJECT(download), download_key, reinterpret_cast<gpointer>(uintptr_t(next++)));
    const Held& held = *static_cast<Held*>(data);
    connect(download, "decide-destination", on_decide_destination, held);
    connect(download, "failed", on_download_failed, held);
    connect(download, "finished", on_download_finished, held);
}

// The page answered a close: it closed (the "close" signal follows, as for its own window.close()), or the
// person chose in its question. A page that neither closed nor asked is one its scripts may not close (neither
// opened by another page nor with a single entry of history): the engine's own try-close is left for it.
void on_close_answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Held> held(static_cast<Held*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    bool closed = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    Attached& self = **held;
    bool asked = std::exchange(self.asked, false);
    self.closing = false;
    if (closed || asked) return;
    GtkWidget* view = GTK_WIDGET(source);
    if (!GTK_IS_WINDOW(gtk_widget_get_toplevel(view))) return;  // the window went meanwhile
    webkit_web_view_try_close(WEBKIT_WEB_VIEW(view));
}

// A text no page can guess.
std::string random_mark() {
    std::random_device source;
    std::string mark = "murmurly-";
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
        mark += part;
    }
    return mark;
}

// Guards every later document of the window's top frame. The window's first load has been asked already,
// but its document, where the guard runs first, comes only after the engine has this script.
void add_close_guard(WebKitWebView* view, const std::string& mark) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    if (manager == nullptr) return;
    std::string source = std::string(close_guard_script) + "(\"" + mark + "\");";
    WebKitUserScript* script =
        webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, close_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

std::atomic<bool> stand_in_capture{false};

bool capturing(WebKitWebView* view) {
    return webkit_web_view_get_camera_capture_state(view) != WEBKIT_MEDIA_CAPTURE_STATE_NONE ||
           webkit_web_view_get_microphone_capture_state(view) != WEBKIT_MEDIA_CAPTURE_STATE_NONE;
}

// A page learns of its stream before its window does (the web process tells the window later), so a
// program under test says when the window knows, and its tests wait for that line.
void on_stand_in_capture(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), label_key));
    std::fprintf(stderr, "page capture: %s %s\n", label != nullptr ? label : "", capturing(view) ? "on" : "off");
}

std::atomic<bool> telling_freed{false};

// What is left of one window's widgets, counted down as each is freed.
struct Remaining {
    std::string label;
    size_t live = 0;
};

void on_widget_freed(gpointer data, GObject*) {
    auto* remaining = static_cast<Remaining*>(data);
    if (--remaining->live > 0) return;
    std::fprintf(stderr, "window %s: every widget freed\n", remaining->label.c_str());
    delete remaining;
}

// Every widget under `widget`, the containers' inner ones included.
void gather(GtkWidget* widget, std::vector<GtkWidget*>& all) {
    all.push_back(widget);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            +[](GtkWidget* child, gpointer found) { gather(child, *static_cast<std::vector<GtkWidget*>*>(found)); },
            &all);
}

void count_down_widgets(GtkWindow* top, const std::string& label) {
    std::vector<GtkWidget*> all;
    gather(GTK_WIDGET(top), all);
    auto* remaining = new Remaining{label, all.size()};
    for (GtkWidget* widget : all) g_object_weak_ref(G_OBJECT(widget), on_widget_freed, remaining);
}

}  // namespace

void use_stand_in_capture_devices() { stand_in_capture = true; }

void tell_freed_windows() { telling_freed = true; }

void attach(shell::App& app, shell::Window& window, std::shared_ptr<const Hooks> hooks) {
    WebKitWebView* view = view_of(window);
    GtkWindow* top = toplevel_of(window);
    if (view == nullptr || top == nullptr || !hooks) return;
    auto held = std::make_shared<Attached>();
    held->app = &app;
    held->label = window.label();
    held->hooks = std::move(hooks);
    held->view = view;
    held->mapped = gtk_widget_get_mapped(GTK_WIDGET(top));
    if (held->hooks->page_may_close && !held->hooks->page_may_close(held->label)) {
        held->refusal = random_mark();
        add_close_guard(view, held->refusal);
    }
    g_object_set_data_full(G_OBJECT(view), label_key, g_strdup(held->label.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(view), attached_key, new Held(held),
                           [](gpointer data) { delete static_cast<Held*>(data); });
    if (stand_in_capture) {
        webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
        g_signal_connect(view, "notify::camera-capture-state", G_CALLBACK(on_stand_in_capture), nullptr);
        g_signal_connect(view, "notify::microphone-capture-state", G_CALLBACK(on_stand_in_capture), nullptr);
    }
    if (telling_freed) count_down_widgets(top, held->label);
    connect(view, "close", on_close, held);
    connect(view, "script-dialog", on_script_dialog, held);
    connect(webkit_web_view_get_window_properties(view), "notify::geometry", on_geometry, held);
    connect(top, "map", on_map, held);
    connect(top, "set-focus", on_set_focus, held);
    // Every window's web view shares the one context: its downloads are connected once.
    WebKitWebContext* context = webkit_web_view_get_context(view);
    if (context != nullptr && g_object_get_data(G_OBJECT(context), context_key) == nullptr) {
        g_object_set_data(G_OBJECT(context), context_key, GINT_TO_POINTER(1));
        connect(context, "download-started", on_download_started, held);
    }
}

bool is_capturing(shell::Window& window) {
    WebKitWebView* view = view_of(window);
    return view != nullptr && capturing(view);
}

// The engine's own try-close gives the page's process 50 ms to start answering and then closes the page unasked:
// a busy page would lose the person's question and what was typed in it. The page's window.close(), said from a
// script world of our own, asks the same beforeunload question with no time limit. It is neither a navigation
// nor a load, so the application's navigation and load hooks see nothing of it, and a page that stays is left
// exactly as it was.
void try_close(shell::Window& window) {
    WebKitWebView* view = view_of(window);
    if (view == nullptr) return;
    auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(view), attached_key));
    if (held == nullptr) {
        webkit_web_view_try_close(view);
        return;
    }
    (*held)->closing = true;
    (*held)->asked = false;
    webkit_web_view_evaluate_javascript(view,
                                        "window.murmurlyOwnClose = true; try { window.close(); } finally { "
                                        "window.murmurlyOwnClose = false; } window.closed",
                                        -1, close_world, nullptr, nullptr, on_close_answered, new Held(*held));
}

void close_page(shell::Window& window) {
    if (WebKitWebView* view = view_of(window)) webkit_web_view_terminate_web_process(view);
}

bool is_minimized(shell::Window& window) { return (state_of(window) & GDK_WINDOW_STATE_ICONIFIED) != 0; }

bool is_fullscreen(shell::Window& window) { return (state_of(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }

bool is_active(shell::Window& window) {
    GtkWindow* top = toplevel_of(window);
    return top != nullptr && gtk_widget_get_visible(GTK_WIDGET(top)) && gtk_window_is_active(top);
}

std::optional<Frame> work_area(shell::Window& window) {
    GtkWindow* top = toplevel_of(window);
    GdkDisplay* display = top != nullptr ? gtk_widget_get_display(GTK_WIDGET(top)) : gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkWindow* gdk = top != nullptr ? gtk_widget_get_window(GTK_WIDGET(top)) : nullptr;
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return Frame{area.x, area.y, area.width, area.height};
}

void set_frame(shell::Window& window, Frame frame) {
    GtkWindow* top = toplevel_of(window);
    if (top == nullptr) return;
    gtk_window_move(top, frame.x, frame.y);
    gtk_window_resize(top, frame.width, frame.height);
}

}  // namespace platform::page_view
