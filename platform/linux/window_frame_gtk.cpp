// A window's kept place on GTK 3: its position as gtk_window_get_position gives it (which gtk_window_move
// takes back), its size with its title bar, its maximized and full-screen states from GDK, and the
// monitors' work areas. Main loop only.
#include "platform/window_frame.hpp"

#include "platform/shell.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace platform::window_frame {
namespace {

constexpr const char* watched_key = "murmurly-frame-watch";

// What one window's watch holds: the last ordinary frame, which a maximized or full-screen window no
// longer shows, the placement last seen on the screen, and the pending telling of a change.
struct Watched {
    std::optional<page_view::Frame> ordinary;
    // A hidden window is no longer the desktop's to keep maximized (a window manager drops the state of a
    // window that goes); what the person last saw is the placement it had while it was shown.
    std::optional<Placement> seen;
    std::function<void()> changed;
    int delay_ms = 0;
    guint pending = 0;
};

void free_watched(gpointer data) {
    auto* watched = static_cast<Watched*>(data);
    if (watched->pending != 0) g_source_remove(watched->pending);
    delete watched;
}

GtkWindow* toplevel_of(shell::Window& window) {
    GtkWindow* top = nullptr;
    window.with_web_view([&top](void* view) {
        if (view == nullptr) return;
        GtkWidget* widget = gtk_widget_get_toplevel(GTK_WIDGET(view));
        if (GTK_IS_WINDOW(widget)) top = GTK_WINDOW(widget);
    });
    return top;
}

Watched* watched_of(GtkWindow* top) {
    return top != nullptr ? static_cast<Watched*>(g_object_get_data(G_OBJECT(top), watched_key)) : nullptr;
}

Watched& ensure_watched(GtkWindow* top) {
    if (Watched* watched = watched_of(top)) return *watched;
    auto* made = new Watched;
    g_object_set_data_full(G_OBJECT(top), watched_key, made, free_watched);
    return *made;
}

bool is_ordinary(GtkWindow* top) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(top));
    GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
    return (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) == 0 &&
           !gtk_window_is_maximized(top);
}

// GTK sizes a window without the title bar that it draws itself, and that bar comes and goes with the page
// drawn under it; the kept size is the whole window's, as the person sees it.
int titlebar_height(GtkWindow* top) {
    GtkWidget* bar = gtk_window_get_titlebar(top);
    if (bar == nullptr || !gtk_widget_get_visible(bar) || !gtk_widget_get_child_visible(bar)) return 0;
    int natural = 0;
    gtk_widget_get_preferred_height(bar, nullptr, &natural);
    return natural;
}

page_view::Frame current_frame(GtkWindow* top) {
    page_view::Frame frame;
    gtk_window_get_position(top, &frame.x, &frame.y);
    gtk_window_get_size(top, &frame.width, &frame.height);
    frame.height += titlebar_height(top);
    return frame;
}

// The placement as the window stands now, on the screen or not.
Placement current_placement(GtkWindow* top, const Watched* watched) {
    Placement placement;
    // GDK's state is the latest: the toolkit's own flag follows it only once its state event is handled.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(top));
    placement.maximized = gdk != nullptr ? (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0
                                         : gtk_window_is_maximized(top);
    if (is_ordinary(top) && gtk_widget_get_mapped(GTK_WIDGET(top))) placement.frame = current_frame(top);
    else if (watched != nullptr && watched->ordinary) placement.frame = *watched->ordinary;
    else placement.frame = current_frame(top);
    return placement;
}

// The frame is read once the window has settled: while the desktop maximizes a window, its new size may
// come before its new state.
gboolean tell_change(gpointer data) {
    auto* top = static_cast<GtkWindow*>(data);
    Watched* watched = watched_of(top);
    if (watched == nullptr) return G_SOURCE_REMOVE;
    watched->pending = 0;
    if (gtk_widget_get_mapped(GTK_WIDGET(top))) {
        if (is_ordinary(top)) watched->ordinary = current_frame(top);
        watched->seen = current_placement(top, watched);
    }
    if (watched->changed) watched->changed();
    return G_SOURCE_REMOVE;
}

void note_change(GtkWindow* top) {
    Watched* watched = watched_of(top);
    if (watched == nullptr || !watched->changed || watched->pending != 0) return;
    watched->pending = g_timeout_add(static_cast<guint>(watched->delay_ms), tell_change, top);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer) {
    note_change(GTK_WINDOW(widget));
    return FALSE;
}

gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
    if ((event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0) return FALSE;
    // A window hidden right after it was maximized keeps that state, before the settled frame is read (the
    // toolkit's own handler, which records the state, runs after this one).
    Watched* watched = watched_of(GTK_WINDOW(widget));
    if (watched != nullptr && gtk_widget_get_mapped(widget) &&
        (event->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) == 0) {
        if (!watched->seen) watched->seen = current_placement(GTK_WINDOW(widget), watched);
        watched->seen->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    }
    note_change(GTK_WINDOW(widget));
    return FALSE;
}

// Shown: from now on what the person sees is this window as it stands, however soon it is hidden again.
void on_map(GtkWidget* widget, gpointer) {
    if (Watched* watched = watched_of(GTK_WINDOW(widget))) watched->seen = current_placement(GTK_WINDOW(widget), watched);
}

// The first time the window shows, it is made to lie whole in its monitor's work area. Its size leaves
// out the border that the toolkit draws around a window it decorates itself (its resize edge where no
// compositor draws a shadow), which a window manager counts when it places the window; without one the
// window's own placement has to.
gboolean fit_on_first_map(GtkWidget* widget, GdkEvent*, gpointer) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(fit_on_first_map), nullptr);
    auto* top = GTK_WINDOW(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (monitor == nullptr || !is_ordinary(top)) return FALSE;
    GdkRectangle area{}, outer{};
    gdk_monitor_get_workarea(monitor, &area);
    gdk_window_get_frame_extents(gdk, &outer);
    const int over_width = std::max(outer.width - area.width, 0), over_height = std::max(outer.height - area.height, 0);
    const int left = std::clamp(outer.x, area.x, area.x + area.width - (outer.width - over_width));
    const int top_edge = std::clamp(outer.y, area.y, area.y + area.height - (outer.height - over_height));
    if (over_width == 0 && over_height == 0 && left == outer.x && top_edge == outer.y) return FALSE;
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(top, &width, &height);
    gtk_window_get_position(top, &x, &y);
    if (over_width > 0 || over_height > 0)
        gtk_window_resize(top, std::max(width - over_width, 1), std::max(height - over_height, 1));
    gtk_window_move(top, x + left - outer.x, y + top_edge - outer.y);
    return FALSE;
}

// A window on its way out tells nothing more: whoever listens may be going with it.
void on_destroy(GtkWidget* widget, gpointer) {
    Watched* watched = watched_of(GTK_WINDOW(widget));
    if (watched == nullptr) return;
    if (watched->pending != 0) g_source_remove(watched->pending);
    watched->pending = 0;
    watched->changed = nullptr;
}

}  // namespace

std::optional<Placement> placement(shell::Window& window) {
    GtkWindow* top = toplevel_of(window);
    if (top == nullptr || !gtk_widget_get_realized(GTK_WIDGET(top))) return std::nullopt;
    Watched* watched = watched_of(top);
    if (!gtk_widget_get_mapped(GTK_WIDGET(top)) && watched != nullptr && watched->seen) return *watched->seen;
    return current_placement(top, watched);
}

std::vector<page_view::Frame> work_areas(shell::Window& window) {
    std::vector<page_view::Frame> areas;
    GtkWindow* top = toplevel_of(window);
    GdkDisplay* display = top != nullptr ? gtk_widget_get_display(GTK_WIDGET(top)) : gdk_display_get_default();
    if (display == nullptr) return areas;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    auto add = [&areas](GdkMonitor* monitor) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        areas.push_back({area.x, area.y, area.width, area.height});
    };
    if (primary != nullptr) add(primary);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i); monitor != nullptr && monitor != primary)
            add(monitor);
    return areas;
}

void restore(shell::Window& window, const Placement& placement, bool with_position) {
    GtkWindow* top = toplevel_of(window);
    if (top == nullptr) return;
    gtk_window_set_default_size(top, placement.frame.width,
                                std::max(placement.frame.height - titlebar_height(top), 1));
    if (with_position) {
        // A position of its own replaces the centring the window was made with.
        gtk_window_set_position(top, GTK_WIN_POS_NONE);
        gtk_window_move(top, placement.frame.x, placement.frame.y);
    }
    ensure_watched(top).ordinary = placement.frame;
    if (placement.maximized) gtk_window_maximize(top);
}

void watch(shell::Window& window, int delay_ms, std::function<void()> changed) {
    GtkWindow* top = toplevel_of(window);
    if (top == nullptr) return;
    Watched& watched = ensure_watched(top);
    bool first = !watched.changed;
    watched.changed = std::move(changed);
    watched.delay_ms = delay_ms;
    if (!first) return;
    g_signal_connect(top, "configure-event", G_CALLBACK(on_configure), nullptr);
    g_signal_connect(top, "window-state-event", G_CALLBACK(on_state), nullptr);
    g_signal_connect(top, "destroy", G_CALLBACK(on_destroy), nullptr);
    g_signal_connect(top, "map", G_CALLBACK(on_map), nullptr);
    if (!gtk_widget_get_mapped(GTK_WIDGET(top)))
        g_signal_connect(top, "map-event", G_CALLBACK(fit_on_first_map), nullptr);
}

}  // namespace platform::window_frame
