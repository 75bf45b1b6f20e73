/*
 * Drives a WebKitGTK web view that callers hold as a plain pointer: its zoom, history, page
 * process, focus, side mouse buttons and engine features. Each function turns the pointer into a
 * view through as_view first, and a null one makes it do nothing or return a neutral answer. Only
 * the side buttons leave something behind: a handler on the view, which owns the caller's step.
 */
#include "platform/web_view.hpp"

#include "platform/failures.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace platform::web_view {
namespace {

// X11's numbers of the side buttons most mice send as back and forward.
constexpr guint back_button = 8;
constexpr guint forward_button = 9;

WebKitWebView* as_view(void* view) { return view != nullptr ? WEBKIT_WEB_VIEW(view) : nullptr; }

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    // GDK reports a double click's second press twice, as an ordinary press and then as a double
    // press; taking only the ordinary one gives one step for each press.
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    if (event->button != back_button && event->button != forward_button) return FALSE;
    auto* step = static_cast<std::function<void(bool)>*>(data);
    try {
        (*step)(event->button == back_button);
    } catch (...) {
        platform::failures::report_current("web view: a side button's step failed");
    }
    // FALSE lets the press go on to the view's other handlers, whether or not the step threw.
    return FALSE;
}

// GLib calls this as the handler's closure goes, by a disconnect or with the view, so the step
// lives just as long as the handler.
void free_step(gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); }

}  // namespace

void set_zoom(void* view, double level) {
    if (WebKitWebView* web = as_view(view)) webkit_web_view_set_zoom_level(web, level);
}

double zoom(void* view) {
    WebKitWebView* web = as_view(view);
    return web != nullptr ? webkit_web_view_get_zoom_level(web) : 1.0;
}

void reload(void* view) {
    if (WebKitWebView* web = as_view(view)) webkit_web_view_reload(web);
}

std::optional<std::string> history_url(void* view, bool back) {
    WebKitWebView* web = as_view(view);
    if (web == nullptr) return std::nullopt;
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(web);
    WebKitBackForwardListItem* item =
        back ? webkit_back_forward_list_get_back_item(list) : webkit_back_forward_list_get_forward_item(list);
    if (item == nullptr) return std::nullopt;
    const char* uri = webkit_back_forward_list_item_get_uri(item);
    if (uri == nullptr) return std::nullopt;
    // Copied, because the string belongs to the history item.
    return std::string(uri);
}

void step_history(void* view, bool back) {
    WebKitWebView* web = as_view(view);
    if (web == nullptr) return;
    if (back) webkit_web_view_go_back(web);
    else webkit_web_view_go_forward(web);
}

void kill_web_content(void* view) {
    if (WebKitWebView* web = as_view(view)) webkit_web_view_terminate_web_process(web);
}

bool window_has_focus(void* view) {
    WebKitWebView* web = as_view(view);
    if (web == nullptr) return false;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web));
    // For a view that sits in no window the toplevel is merely its outermost widget, hence the
    // type check before the cast.
    return GTK_IS_WINDOW(top) && gtk_window_is_active(GTK_WINDOW(top));
}

void on_side_buttons(void* view, std::function<void(bool back)> step) {
    WebKitWebView* web = as_view(view);
    if (web == nullptr || !step) return;
    // Each call adds a handler and replaces none, so two calls on one view make a press run both
    // steps.
    g_signal_connect_data(web, "button-press-event", G_CALLBACK(on_button_press),
                          new std::function<void(bool)>(std::move(step)), free_step, GConnectFlags(0));
}

bool set_feature(void* view, std::string_view identifier, bool enabled) {
    WebKitWebView* web = as_view(view);
    if (web == nullptr) return false;
    WebKitFeatureList* features = webkit_settings_get_all_features();
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(features) && !found; ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const char* name = webkit_feature_get_identifier(feature);
        // The null check must come first: comparing a string_view with a null pointer is
        // undefined.
        if (name == nullptr || identifier != name) continue;
        webkit_settings_set_feature_enabled(webkit_web_view_get_settings(web), feature, enabled);
        found = true;
    }
    // The features belong to the list, so it is released only once the loop is done with them. The
    // result tells whether the identifier was known, not whether the setting changed.
    webkit_feature_list_unref(features);
    return found;
}

}  // namespace platform::web_view
