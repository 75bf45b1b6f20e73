// A page window's backdrop on GTK 3 and WebKitGTK 4.1. Everything here runs on the main loop; what a
// watch holds is freed when its web view is destroyed, which the window's own destruction does first.
#include "platform/window_backdrop.hpp"

#include "platform/failures.hpp"
#include "platform/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace platform::window_backdrop {
namespace {

// The class of windows whose background follows their page, and the provider that keeps their menu bars
// in the theme's colour: a menu bar draws no background of its own, and the theme's dark text on a dark
// page colour could not be read.
constexpr const char* backdrop_class = "murmurly-backdrop";
constexpr const char* css_key = "murmurly-backdrop-css";
constexpr const char* colour_key = "murmurly-backdrop-colour";

// The looks a widget may take over the page, whatever the theme: its buttons (and their symbolic icons)
// drawn light on a dark page or dark on a light one.
constexpr const char* dark_class = "murmurly-look-dark";
constexpr const char* light_class = "murmurly-look-light";
constexpr const char* looks_css =
    ".murmurly-look-dark button { color: #eeeeec; background-image: none; background-color: rgba(255, 255, 255, 0.14);"
    " border-color: rgba(255, 255, 255, 0.24); box-shadow: none; text-shadow: none; -gtk-icon-shadow: none; }"
    ".murmurly-look-dark button:hover { background-color: rgba(255, 255, 255, 0.26); }"
    ".murmurly-look-light button { color: #2e3436; background-image: none; background-color: rgba(0, 0, 0, 0.06);"
    " border-color: rgba(0, 0, 0, 0.18); box-shadow: none; text-shadow: none; -gtk-icon-shadow: none; }"
    ".murmurly-look-light button:hover { background-color: rgba(0, 0, 0, 0.14); }";

WebKitWebView* view_of(shell::Window& window) {
    WebKitWebView* found = nullptr;
    window.with_web_view([&found](void* view) {
        if (view != nullptr) found = WEBKIT_WEB_VIEW(view);
    });
    return found;
}

void add_screen_css(bool& done, const char* css) {
    GdkScreen* screen = gdk_screen_get_default();
    if (done || screen == nullptr) return;
    done = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

void keep_menu_bars_themed() {
    static bool done = false;
    add_screen_css(done, "window.murmurly-backdrop menubar { background-color: @theme_bg_color; }");
}

// Until the page's colour is measured, the web view shows the window's own: the theme's background, light or
// dark as the desktop's look says, never the engine's white. A page that paints none keeps showing it.
void show_window_colour(WebKitWebView* view, GtkWidget* toplevel) {
    if (g_object_get_data(G_OBJECT(toplevel), colour_key) != nullptr) return;
    GdkRGBA colour{};
    if (!gtk_style_context_lookup_color(gtk_widget_get_style_context(toplevel), "theme_bg_color", &colour)) return;
    colour.alpha = 1.0;
    webkit_web_view_set_background_color(view, &colour);
}

struct Watch {
    std::function<void(Cause)> changed;
    WebKitWebView* view = nullptr;
    GtkWidget* toplevel = nullptr;
    std::vector<gulong> toplevel_handlers;
    std::vector<gulong> settings_handlers;
    guint resize_timer = 0;
    int width = -1;
    int height = -1;

    void tell(Cause cause) {
        try {
            if (changed) changed(cause);
        } catch (...) {
            // A failed measurement leaves the colour as it is.
            platform::failures::report_current("backdrop: a change's measurement failed");
        }
    }
};

gboolean on_resize_settled(gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    watch->resize_timer = 0;
    watch->tell(Cause::resize_ended);
    return G_SOURCE_REMOVE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (event->width == watch->width && event->height == watch->height) return FALSE;
    watch->width = event->width;
    watch->height = event->height;
    // A desktop tells no start or end of a resize: the size staying put for a while ends it.
    if (watch->resize_timer != 0) g_source_remove(watch->resize_timer);
    watch->resize_timer = g_timeout_add(static_cast<guint>(resize_settles_after.count()), on_resize_settled, watch);
    watch->tell(Cause::resizing);
    return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Watch*>(data)->tell(Cause::focus);
    return FALSE;
}

void on_look(GObject*, GParamSpec*, gpointer data) { static_cast<Watch*>(data)->tell(Cause::look_changed); }

// The theme's colours change with the theme and its dark variant, after the settings have told of it.
void on_style_updated(GtkWidget*, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    show_window_colour(watch->view, watch->toplevel);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Watch*>(data)->tell(Cause::loaded);
}

void on_view_destroyed(GtkWidget*, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (watch->resize_timer != 0) g_source_remove(watch->resize_timer);
    for (gulong id : watch->toplevel_handlers) g_signal_handler_disconnect(watch->toplevel, id);
    GtkSettings* settings = gtk_settings_get_default();
    for (gulong id : watch->settings_handlers) g_signal_handler_disconnect(settings, id);
    g_signal_handlers_disconnect_by_data(watch->view, watch);
    delete watch;
}

struct Later {
    std::function<void()> body;
    WebKitWebView* view = nullptr;
    gulong destroy_handler = 0;
    guint source = 0;
    bool firing = false;
};

gboolean on_later(gpointer data) {
    auto* later = static_cast<Later*>(data);
    later->firing = true;
    try {
        later->body();
    } catch (...) {
        platform::failures::report_current("backdrop: a later step failed");
    }
    return G_SOURCE_REMOVE;
}

void on_later_done(gpointer data) {
    auto* later = static_cast<Later*>(data);
    if (later->view != nullptr) g_signal_handler_disconnect(later->view, later->destroy_handler);
    delete later;
}

void on_later_view_destroyed(GtkWidget* view, gpointer data) {
    auto* later = static_cast<Later*>(data);
    g_signal_handler_disconnect(view, later->destroy_handler);
    later->view = nullptr;
    // While it runs the source removes itself when it returns.
    if (!later->firing) g_source_remove(later->source);
}

}  // namespace

void watch(shell::Window& window, std::function<void(Cause)> changed) {
    WebKitWebView* view = view_of(window);
    if (view == nullptr) return;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!gtk_widget_is_toplevel(toplevel)) return;
    keep_menu_bars_themed();
    gtk_style_context_add_class(gtk_widget_get_style_context(toplevel), backdrop_class);

    auto* watch = new Watch;
    watch->changed = std::move(changed);
    watch->view = view;
    watch->toplevel = toplevel;
    gtk_widget_add_events(toplevel, GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
    watch->toplevel_handlers = {
        g_signal_connect(toplevel, "configure-event", G_CALLBACK(on_configure), watch),
        g_signal_connect(toplevel, "focus-in-event", G_CALLBACK(on_focus), watch),
        g_signal_connect(toplevel, "focus-out-event", G_CALLBACK(on_focus), watch),
        g_signal_connect(toplevel, "style-updated", G_CALLBACK(on_style_updated), watch),
    };
    show_window_colour(view, toplevel);
    GtkSettings* settings = gtk_settings_get_default();
    if (settings != nullptr)
        watch->settings_handlers = {
            g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_look), watch),
            g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_look), watch),
        };
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), watch);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), watch);
}

void set_background(shell::Window& window, const std::array<uint8_t, 3>& rgb) {
    WebKitWebView* view = view_of(window);
    if (view == nullptr) return;
    auto [red, green, blue] = rgb;
    GdkRGBA colour{red / 255.0, green / 255.0, blue / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &colour);
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!gtk_widget_is_toplevel(toplevel)) return;
    // Kept with a bit above the colour's 24, so that black is a colour too.
    guint kept = 1u << 24 | guint(red) << 16 | guint(green) << 8 | guint(blue);
    g_object_set_data(G_OBJECT(toplevel), colour_key, GUINT_TO_POINTER(kept));
    auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(toplevel), css_key));
    if (provider == nullptr) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(toplevel), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_set_data_full(G_OBJECT(toplevel), css_key, provider, g_object_unref);
    }
    std::string css = fmt::format("window {{ background-color: rgb({},{},{}); }}", red, green, blue);
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
}

std::optional<std::array<uint8_t, 3>> background(shell::Window& window) {
    WebKitWebView* view = view_of(window);
    if (view == nullptr) return std::nullopt;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    guint kept = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(toplevel), colour_key));
    if (kept == 0) return std::nullopt;
    return std::array<uint8_t, 3>{uint8_t(kept >> 16), uint8_t(kept >> 8), uint8_t(kept)};
}

void later(shell::Window& window, std::chrono::milliseconds delay, std::function<void()> body) {
    WebKitWebView* view = view_of(window);
    if (view == nullptr) return;
    auto* pending = new Later;
    pending->body = std::move(body);
    pending->view = view;
    pending->destroy_handler = g_signal_connect(view, "destroy", G_CALLBACK(on_later_view_destroyed), pending);
    pending->source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(0, delay.count())),
                                         on_later, pending, on_later_done);
}

bool app_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return false;
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    std::string name = theme != nullptr ? theme : "";
    g_free(theme);
    // GTK_THEME overrides the setting's theme, variant included ("Adwaita:dark").
    if (const char* forced = std::getenv("GTK_THEME"); forced != nullptr && *forced != '\0') name = forced;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return prefer_dark || name.find("dark") != std::string::npos;
}

Look look(void* widget) {
    if (widget == nullptr || !GTK_IS_WIDGET(widget)) return Look::none;
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(widget));
    if (gtk_style_context_has_class(style, dark_class)) return Look::dark;
    if (gtk_style_context_has_class(style, light_class)) return Look::light;
    return Look::none;
}

void set_look(void* widget, Look wanted) {
    if (widget == nullptr || !GTK_IS_WIDGET(widget) || look(widget) == wanted) return;
    static bool done = false;
    add_screen_css(done, looks_css);
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(widget));
    gtk_style_context_remove_class(style, dark_class);
    gtk_style_context_remove_class(style, light_class);
    if (wanted == Look::dark) gtk_style_context_add_class(style, dark_class);
    if (wanted == Look::light) gtk_style_context_add_class(style, light_class);
}

}  // namespace platform::window_backdrop
