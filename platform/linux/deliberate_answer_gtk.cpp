#include "platform/linux/deliberate_answer_gtk.hpp"

#include <gdk/gdkx.h>

#include <bitset>
#include <optional>

namespace shell::deliberate_answer {
namespace {

// Long enough to take in that a dialog came up and what it asks, short enough not to keep a person who
// has read it waiting.
constexpr guint32 quiet_ms = 1000;

struct Guard {
    GtkWidget* safe = nullptr;
    GtkWidget* weighty = nullptr;
    // The X server's time from which input counts; none until the dialog is on the screen. Events are judged
    // by the time they happened, not by when this busy loop gets to them.
    std::optional<guint32> answers_from;
    // Keys whose press counted for nothing, until their release.
    std::bitset<256> held;
    guint timer = 0;  // shows the buttons live once the quiet second has passed
};

bool before(guint32 time, guint32 limit) { return static_cast<gint32>(time - limit) < 0; }

void set_live(Guard& guard, bool live) {
    gtk_widget_set_sensitive(guard.safe, live);
    gtk_widget_set_sensitive(guard.weighty, live);
}

void stop_timer(Guard& guard) {
    if (guard.timer != 0) g_source_remove(guard.timer);
    guard.timer = 0;
}

gboolean on_quiet(gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    guard.timer = 0;
    set_live(guard, true);
    return G_SOURCE_REMOVE;
}

// The buttons show as dead until a second from now: a second from the input that counted for nothing
// happened no later than now, so no input stamped after the buttons come alive is held back.
void wait_again(Guard& guard) {
    set_live(guard, false);
    stop_timer(guard);
    guard.timer = g_timeout_add(quiet_ms, &on_quiet, &guard);
}

bool moves_focus(guint key) {
    switch (key) {
        case GDK_KEY_Tab: case GDK_KEY_KP_Tab: case GDK_KEY_ISO_Left_Tab:
        case GDK_KEY_Left: case GDK_KEY_Right: case GDK_KEY_Up: case GDK_KEY_Down:
        case GDK_KEY_KP_Left: case GDK_KEY_KP_Right: case GDK_KEY_KP_Up: case GDK_KEY_KP_Down:
            return true;
        default: return false;
    }
}

gboolean on_map(GtkWidget* dialog, GdkEvent*, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    GdkWindow* surface = gtk_widget_get_window(dialog);
    if (surface == nullptr || !GDK_IS_X11_WINDOW(surface)) {
        // Not on X: no server times to judge by, so the buttons only come alive after the quiet second.
        guard.answers_from = 0;
        wait_again(guard);
        return FALSE;
    }
    // Asked after the map: no later than any input the dialog can have got.
    guard.answers_from = gdk_x11_get_server_time(surface) + quiet_ms;
    char down[32] = {};
    XQueryKeymap(GDK_WINDOW_XDISPLAY(surface), down);
    for (size_t code = 0; code < guard.held.size(); ++code)
        if ((down[code / 8] >> (code % 8)) & 1) guard.held.set(code);
    wait_again(guard);
    return FALSE;
}

gboolean on_key(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    const size_t code = event->hardware_keycode % guard.held.size();
    if (event->type == GDK_KEY_RELEASE) {
        if (!guard.held.test(code)) return FALSE;
        guard.held.reset(code);
        return TRUE;
    }
    if (!guard.answers_from || before(event->time, *guard.answers_from) || guard.held.test(code)) {
        guard.held.set(code);
        if (guard.answers_from) {
            if (before(*guard.answers_from, event->time + quiet_ms)) guard.answers_from = event->time + quiet_ms;
            wait_again(guard);
        }
        return TRUE;
    }
    // The quiet second has passed by the server's clock, though this loop may not have come to the timer.
    stop_timer(guard);
    set_live(guard, true);
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    if (focus != guard.safe && focus != guard.weighty && moves_focus(event->keyval)) {
        gtk_widget_grab_focus(guard.safe);
        return TRUE;
    }
    return FALSE;
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    return !guard.answers_from || before(event->time, *guard.answers_from);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* guard = static_cast<Guard*>(data);
    stop_timer(*guard);
    g_signal_handlers_disconnect_by_data(guard->safe, guard);
    g_signal_handlers_disconnect_by_data(guard->weighty, guard);
    delete guard;
}

}  // namespace

void guard(GtkDialog* dialog, GtkWidget* safe, GtkWidget* weighty) {
    auto* guard = new Guard{safe, weighty};
    set_live(*guard, false);
    gtk_widget_add_events(GTK_WIDGET(dialog), GDK_STRUCTURE_MASK);
    g_signal_connect(dialog, "map-event", G_CALLBACK(&on_map), guard);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(&on_key), guard);
    g_signal_connect(dialog, "key-release-event", G_CALLBACK(&on_key), guard);
    g_signal_connect(safe, "button-press-event", G_CALLBACK(&on_press), guard);
    g_signal_connect(weighty, "button-press-event", G_CALLBACK(&on_press), guard);
    g_signal_connect(dialog, "destroy", G_CALLBACK(&on_destroy), guard);
}

}  // namespace shell::deliberate_answer
