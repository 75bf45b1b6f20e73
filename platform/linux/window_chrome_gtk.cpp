// The main window's chrome on GTK 3: a GtkHeaderBar as the window's title bar, and a GtkOverlay around
// the web view whose band (a pass-through GtkFixed) holds the window's own controls. The band lets every
// event through to the page (its own buttons excepted); the drags are a filter on the web view's button
// presses, which takes only the presses the application claims. The band lies over the page: it sees each
// press before the web view's own handlers (WebKit's, and the rule that the click activating an inactive
// window is not the page's), so it takes the click that activates the window as well.
#include "platform/window_chrome.hpp"

#include "platform/failures.hpp"
#include "platform/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>
#include <utility>

namespace platform::window_chrome {
namespace {

// The controls are drawn small, in the spirit of the page's row they sit on; the theme's title buttons
// would take a whole header's height.
constexpr const char* controls_css =
    ".murmurly-controls button { min-width: 14px; min-height: 14px; padding: 1px; margin: 0;"
    " border-radius: 50%; }";
// The controls' icons, in pixels: GTK 3 sizes an image by its own pixel size, not by style.
constexpr int control_icon_pixels = 12;
// Between two controls, on top of a control's width.
constexpr double control_gap = 8;

struct Chrome {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* header = nullptr;
    GtkWidget* overlay = nullptr;
    GtkWidget* fixed = nullptr;
    GtkWidget* controls[3] = {nullptr, nullptr, nullptr};
    Hooks hooks;
    Mode mode = Mode::plain;
    Rect size;
    std::optional<std::array<Rect, 3>> placed;
    std::function<void()> sync;
    bool full = false;
    // A press on a dragging zone, waiting for the pointer to move past the drag threshold; a press that
    // does not move is half of a double click.
    struct Press {
        guint button = 0;
        double x_root = 0;
        double y_root = 0;
    };
    std::optional<Press> pressed;
};

Chrome& chrome() {
    static Chrome instance;
    return instance;
}

template <typename Body>
void guarded(Body&& body) {
    try {
        body();
    } catch (...) {
        // A hook that throws must not unwind through GTK's C frames.
        platform::failures::report_current("window chrome: a hook failed");
    }
}

// The pixel the pointer is on, judged by its centre: a zone's edge at a fractional position (a zoomed page)
// holds the pixels that the page draws it on, those whose centre lies inside.
double pixel_centre(double coordinate) { return std::floor(coordinate) + 0.5; }

bool drags_at(const Chrome& c, const GdkEventButton* event) {
    bool drags = false;
    guarded([&] {
        if (c.hooks.drags_at) drags = c.hooks.drags_at(pixel_centre(event->x), pixel_centre(event->y));
    });
    return drags;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
    Chrome& c = chrome();
    if (c.window == nullptr || c.mode != Mode::overlay || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    if ((event->state & GDK_CONTROL_MASK) != 0) return FALSE;
    if (event->type == GDK_2BUTTON_PRESS) {
        c.pressed.reset();
        std::optional<DoubleClick> action;
        guarded([&] {
            if (c.hooks.double_click_at)
                action = c.hooks.double_click_at(pixel_centre(event->x), pixel_centre(event->y));
        });
        if (!action) return FALSE;
        switch (*action) {
            case DoubleClick::toggle_maximize:
                if (gtk_window_is_maximized(c.window)) gtk_window_unmaximize(c.window);
                else gtk_window_maximize(c.window);
                break;
            case DoubleClick::minimize: gtk_window_iconify(c.window); break;
            case DoubleClick::lower: {
                GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(c.window));
                if (top != nullptr) gdk_window_lower(top);
                break;
            }
            case DoubleClick::none: break;
        }
        return TRUE;
    }
    // GDK tells the third press of a triple click twice, as a press and as a triple press: the press may
    // start a drag like any other, and the triple press is the same press, which the page must not get
    // either.
    if (event->type == GDK_3BUTTON_PRESS) return drags_at(c, event) ? TRUE : FALSE;
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    if (!drags_at(c, event)) return FALSE;
    c.pressed = Chrome::Press{event->button, event->x_root, event->y_root};
    return TRUE;
}

// GTK hands a widget each event first as "event", then as the signal of its kind: on the first, the band's
// filter comes before every handler of the web view's presses, whenever each was connected.
gboolean on_event(GtkWidget* widget, GdkEvent* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_2BUTTON_PRESS && event->type != GDK_3BUTTON_PRESS)
        return FALSE;
    return on_button_press(widget, &event->button, data);
}

// The drag starts once the pointer has moved as far as the desktop's drag threshold, as on its own title
// bars; the window manager (or GDK, without one) then moves the window with the pointer.
gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer) {
    Chrome& c = chrome();
    if (!c.pressed || c.window == nullptr) return FALSE;
    if ((event->state & GDK_BUTTON1_MASK) == 0) {
        c.pressed.reset();
        return FALSE;
    }
    gint threshold = 8;
    g_object_get(gtk_widget_get_settings(widget), "gtk-dnd-drag-threshold", &threshold, nullptr);
    if (std::hypot(event->x_root - c.pressed->x_root, event->y_root - c.pressed->y_root) < threshold) return TRUE;
    Chrome::Press press = *c.pressed;
    c.pressed.reset();
    gtk_window_begin_move_drag(c.window, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), event->time);
    return TRUE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer) {
    Chrome& c = chrome();
    if (!c.pressed || event->button != c.pressed->button) return FALSE;
    c.pressed.reset();
    return TRUE;
}

void on_uri(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    std::string url = uri != nullptr ? uri : "";
    guarded([&] {
        if (chrome().hooks.url_changed) chrome().hooks.url_changed(url);
    });
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        bool full = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        chrome().full = full;
        guarded([&] {
            if (chrome().hooks.full_screen_changed) chrome().hooks.full_screen_changed(full);
        });
    }
    if ((event->changed_mask & GDK_WINDOW_STATE_FOCUSED) != 0) {
        guarded([] {
            if (chrome().hooks.layout_changed) chrome().hooks.layout_changed();
        });
    }
    return FALSE;
}

// A page's own full screen: the engine asks here before it takes the window, so the entry is announced
// first, as the program's own request is; the engine then goes on.
gboolean on_enter_fullscreen(WebKitWebView*, gpointer) {
    if (chrome().window == nullptr || chrome().full) return FALSE;
    guarded([] {
        if (chrome().hooks.full_screen_will_enter) chrome().hooks.full_screen_will_enter();
    });
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer) {
    guarded([] {
        if (chrome().hooks.layout_changed) chrome().hooks.layout_changed();
    });
    return FALSE;
}

void on_control(GtkButton* button, gpointer) {
    Chrome& c = chrome();
    if (c.window == nullptr) return;
    if (GTK_WIDGET(button) == c.controls[0]) gtk_window_close(c.window);
    else if (GTK_WIDGET(button) == c.controls[1]) gtk_window_iconify(c.window);
    else if (gtk_window_is_maximized(c.window)) gtk_window_unmaximize(c.window);
    else gtk_window_maximize(c.window);
}

void on_window_destroy(GtkWidget*, gpointer) { detach(); }

GtkWidget* control(const char* icon, const char* name) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    if (GtkWidget* image = gtk_button_get_image(GTK_BUTTON(button)); GTK_IS_IMAGE(image))
        gtk_image_set_pixel_size(GTK_IMAGE(image), control_icon_pixels);
    gtk_widget_set_name(button, name);
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_tooltip_text(button, nullptr);
    g_signal_connect(button, "clicked", G_CALLBACK(on_control), nullptr);
    return button;
}

gboolean run_once(gpointer data) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(data));
    guarded([&] { (*body)(); });
    return G_SOURCE_REMOVE;
}

bool is_control(GtkWidget* widget) {
    for (GtkWidget* one : chrome().controls)
        if (one == widget) return true;
    return false;
}

// A child's frame in the band: the position it was put at and the size it is drawn at.
Rect frame_in_band(GtkWidget* widget) {
    GValue x = G_VALUE_INIT, y = G_VALUE_INIT;
    g_value_init(&x, G_TYPE_INT);
    g_value_init(&y, G_TYPE_INT);
    gtk_container_child_get_property(GTK_CONTAINER(chrome().fixed), widget, "x", &x);
    gtk_container_child_get_property(GTK_CONTAINER(chrome().fixed), widget, "y", &y);
    GtkRequisition natural{};
    gtk_widget_get_preferred_size(widget, nullptr, &natural);
    return {static_cast<double>(g_value_get_int(&x)), static_cast<double>(g_value_get_int(&y)),
            static_cast<double>(natural.width), static_cast<double>(natural.height)};
}

}  // namespace

bool attach(shell::Window& window, Hooks hooks) {
    Chrome& c = chrome();
    if (c.window != nullptr) return true;
    WebKitWebView* view = nullptr;
    window.with_web_view([&view](void* platform_view) { view = static_cast<WebKitWebView*>(platform_view); });
    if (view == nullptr) return false;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view));
    if (!GTK_IS_WINDOW(top) || !GTK_IS_BOX(parent)) return false;
    c.window = GTK_WINDOW(top);
    c.view = view;
    c.hooks = std::move(hooks);

    static GtkCssProvider* provider = [] {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, controls_css, -1, nullptr);
        return css;
    }();
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(top), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    // The header bar: the window's title and the buttons in the desktop's own layout.
    c.header = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(c.header), TRUE);
    const char* title = gtk_window_get_title(c.window);
    gtk_header_bar_set_title(GTK_HEADER_BAR(c.header), title != nullptr ? title : "");
    gtk_widget_show(c.header);
    gtk_window_set_titlebar(c.window, c.header);
    // The window keeps the size it was given, title bar included, as it had under the desktop's own title
    // bar; when the page takes the title bar's place, it takes its room too.
    gint width = 0, height = 0, header_height = 0;
    gtk_window_get_default_size(c.window, &width, &height);
    gtk_widget_get_preferred_height(c.header, nullptr, &header_height);
    if (width > 0 && height > header_height) gtk_window_set_default_size(c.window, width, height - header_height);

    // The web view moves into an overlay in its place in the window's box.
    g_object_ref(view);
    GValue pack = G_VALUE_INIT;
    g_value_init(&pack, GTK_TYPE_PACK_TYPE);
    gtk_container_child_get_property(GTK_CONTAINER(parent), GTK_WIDGET(view), "pack-type", &pack);
    GtkPackType pack_type = static_cast<GtkPackType>(g_value_get_enum(&pack));
    gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view));
    c.overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(c.overlay), GTK_WIDGET(view));
    g_object_unref(view);
    if (pack_type == GTK_PACK_END) gtk_box_pack_end(GTK_BOX(parent), c.overlay, TRUE, TRUE, 0);
    else gtk_box_pack_start(GTK_BOX(parent), c.overlay, TRUE, TRUE, 0);

    c.fixed = gtk_fixed_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(c.fixed), "murmurly-controls");
    gtk_widget_set_halign(c.fixed, GTK_ALIGN_FILL);
    gtk_widget_set_valign(c.fixed, GTK_ALIGN_START);
    gtk_widget_set_size_request(c.fixed, -1, 96);
    c.controls[0] = control("window-close-symbolic", "murmurly-close");
    c.controls[1] = control("window-minimize-symbolic", "murmurly-minimize");
    c.controls[2] = control("window-maximize-symbolic", "murmurly-maximize");
    for (GtkWidget* one : c.controls) gtk_fixed_put(GTK_FIXED(c.fixed), one, 0, 0);
    gtk_overlay_add_overlay(GTK_OVERLAY(c.overlay), c.fixed);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(c.overlay), c.fixed, TRUE);
    gtk_widget_show(c.overlay);
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_show(c.fixed);

    // A hidden widget measures nothing: the controls are measured shown, then hidden until Overlay.
    GtkRequisition natural{};
    gtk_widget_show(c.controls[0]);
    gtk_widget_get_preferred_size(c.controls[0], nullptr, &natural);
    gtk_widget_hide(c.controls[0]);
    c.size = {0, 0, static_cast<double>(natural.width), static_cast<double>(natural.height)};

    g_signal_connect(view, "event", G_CALLBACK(on_event), nullptr);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), nullptr);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
    g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri), nullptr);
    g_signal_connect(view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), nullptr);
    g_signal_connect(top, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    g_signal_connect(top, "configure-event", G_CALLBACK(on_configure), nullptr);
    g_signal_connect(top, "destroy", G_CALLBACK(on_window_destroy), nullptr);
    return true;
}

bool attached() { return chrome().window != nullptr; }

Mode mode() { return chrome().mode; }

void set_mode(Mode mode) {
    Chrome& c = chrome();
    c.mode = mode;
    if (c.window == nullptr) return;
    gtk_widget_set_visible(c.header, mode == Mode::plain);
    if (mode != Mode::overlay) place_controls(std::nullopt);
}

void* header_bar() { return chrome().header; }
void* band() { return chrome().fixed; }

void set_band_height(double height) {
    if (chrome().fixed == nullptr || !std::isfinite(height)) return;
    gtk_widget_set_size_request(chrome().fixed, -1, static_cast<int>(std::lround(height)));
}

Rect control_size() { return chrome().size; }
double control_spacing() { return chrome().size.width + control_gap; }

void place_controls(const std::optional<std::array<Rect, 3>>& frames) {
    Chrome& c = chrome();
    // The desktop's re-layouts place the controls again and again where they already stand.
    if (c.placed == frames) return;
    c.placed = frames;
    if (c.fixed == nullptr) return;
    for (size_t i = 0; i < 3; ++i) {
        if (!frames) {
            gtk_widget_hide(c.controls[i]);
            continue;
        }
        const Rect& frame = (*frames)[i];
        gtk_fixed_move(GTK_FIXED(c.fixed), c.controls[i], static_cast<int>(std::lround(frame.x)),
                       static_cast<int>(std::lround(frame.y)));
        gtk_widget_show(c.controls[i]);
    }
}

std::optional<Rect> close_frame() {
    if (!chrome().placed) return std::nullopt;
    return (*chrome().placed)[0];
}

std::optional<Rect> zoom_frame() {
    if (!chrome().placed) return std::nullopt;
    return (*chrome().placed)[2];
}

std::optional<Rect> band_extra_frame() {
    Chrome& c = chrome();
    if (c.fixed == nullptr) return std::nullopt;
    std::optional<Rect> found;
    GList* children = gtk_container_get_children(GTK_CONTAINER(c.fixed));
    for (GList* at = children; at != nullptr && !found; at = at->next) {
        auto* widget = static_cast<GtkWidget*>(at->data);
        if (!is_control(widget) && gtk_widget_get_visible(widget)) found = frame_in_band(widget);
    }
    g_list_free(children);
    return found;
}

void set_sync(std::function<void()> work) { chrome().sync = std::move(work); }

void sync() {
    if (chrome().sync) chrome().sync();
}

bool is_full_screen() {
    Chrome& c = chrome();
    if (c.window == nullptr) return false;
    GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(c.window));
    return top != nullptr && (gdk_window_get_state(top) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void will_enter_full_screen(shell::Window& window) {
    Chrome& c = chrome();
    if (c.window == nullptr) return;
    WebKitWebView* view = nullptr;
    window.with_web_view([&view](void* platform_view) { view = static_cast<WebKitWebView*>(platform_view); });
    if (view == nullptr || view != c.view) return;
    guarded([&] {
        if (c.hooks.full_screen_will_enter) c.hooks.full_screen_will_enter();
    });
}

void run_later(std::chrono::milliseconds delay, std::function<void()> body) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_once,
                       new std::function<void()>(std::move(body)), nullptr);
}

std::string double_click_setting() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return {};
    gchar* value = nullptr;
    g_object_get(settings, "gtk-titlebar-double-click", &value, nullptr);
    std::string text = value != nullptr ? value : "";
    g_free(value);
    return text;
}

void detach() {
    // The web view outlives its window by a little; its handlers then find no window and no hooks.
    chrome() = Chrome{};
}

}  // namespace platform::window_chrome
