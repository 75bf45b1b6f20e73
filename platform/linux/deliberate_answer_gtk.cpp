#include "platform/linux/deliberate_answer_gtk.hpp"

#include <gdk/gdkx.h>

#include <optional>

namespace shell::deliberate_answer {
namespace {

// Long enough to take in that a dialog came up and what it asks, short enough not to keep a person who
// has read it waiting.
constexpr guint32 quiet_ms = 1000;

struct Guard {
    GtkWidget* safe = nullptr;
    GtkWidget* weighty = nullptr;
    gint weighty_response = GTK_RESPONSE_NONE;
    bool shown = false;  // no press counts before the dialog is on the screen
    // The X server's time from which a press counts. Presses are judged by the time they happened, not by
    // when this busy loop gets to them. None off X, where there are no server times to judge by: the first
    // press counts, and each press is judged by the one before it.
    std::optional<guint32> counts_from;
    // Whether the latest press counted: the weighty answer it leads to stands only then. A click answers
    // at its release and a key's activation on its release or a moment later, always after its press.
    bool last_counted = false;
    guint timer = 0;                // shows the weighty button live once the quiet second has passed
    GtkGesture* clicks = nullptr;   // sees every mouse press in the dialog before the widget under it
};

bool before(guint32 time, guint32 limit) { return static_cast<gint32>(time - limit) < 0; }

// The weighty button stays where the keyboard's focus can reach it at any pace; it only looks faint while
// a press on it would count for nothing.
void look_live(Guard& guard, bool live) { gtk_widget_set_opacity(guard.weighty, live ? 1.0 : 0.5); }

void stop_timer(Guard& guard) {
    if (guard.timer != 0) g_source_remove(guard.timer);
    guard.timer = 0;
}

gboolean on_quiet(gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    guard.timer = 0;
    look_live(guard, true);
    return G_SOURCE_REMOVE;
}

// Looks live again a second from now: the press that started the second again happened no later than now,
// so the button never looks faint while a press on it would count.
void wait_again(Guard& guard) {
    look_live(guard, false);
    stop_timer(guard);
    guard.timer = g_timeout_add(quiet_ms, &on_quiet, &guard);
}

// The one rule, for keys and mouse buttons alike: whether the press at the server's `time` counts, and a
// quiet second from it before the next one does.
void note_press(Guard& guard, guint32 time) {
    if (!guard.shown) {
        guard.last_counted = false;
        return;
    }
    guard.last_counted = !guard.counts_from || !before(time, *guard.counts_from);
    if (!guard.counts_from || before(*guard.counts_from, time + quiet_ms)) guard.counts_from = time + quiet_ms;
    wait_again(guard);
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
    // The dialog gives its first button the focus as it shows; nobody chose it.
    gtk_window_set_focus(GTK_WINDOW(dialog), nullptr);
    GdkWindow* surface = gtk_widget_get_window(dialog);
    // Asked after the map: no later than any press the dialog can have got.
    if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) guard.counts_from = gdk_x11_get_server_time(surface) + quiet_ms;
    guard.shown = true;
    wait_again(guard);
    return FALSE;
}

// Keys reach the dialog's window before the widget that has the focus.
gboolean on_key(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    note_press(guard, event->time);
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    if (focus != guard.safe && focus != guard.weighty && moves_focus(event->keyval)) {
        gtk_widget_grab_focus(guard.safe);
        return TRUE;
    }
    return FALSE;
}

void on_click(GtkGestureMultiPress*, gint, gdouble, gdouble, gpointer data) {
    note_press(*static_cast<Guard*>(data), gtk_get_current_event_time());
}

// Runs before the dialog's owner hears the answer (connected first): every way to the weighty answer ends
// in this signal.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    if (response == guard.weighty_response && !guard.last_counted) g_signal_stop_emission_by_name(dialog, "response");
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* guard = static_cast<Guard*>(data);
    stop_timer(*guard);
    g_object_unref(guard->clicks);
    delete guard;
}

}  // namespace

void guard(GtkDialog* dialog, GtkWidget* safe, GtkWidget* weighty) {
    auto* guard = new Guard;
    guard->safe = safe;
    guard->weighty = weighty;
    guard->weighty_response = gtk_dialog_get_response_for_widget(dialog, weighty);
    look_live(*guard, false);
    gtk_widget_add_events(GTK_WIDGET(dialog), GDK_STRUCTURE_MASK);
    g_signal_connect(dialog, "map-event", G_CALLBACK(&on_map), guard);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(&on_key), guard);
    g_signal_connect(dialog, "response", G_CALLBACK(&on_response), guard);
    g_signal_connect(dialog, "destroy", G_CALLBACK(&on_destroy), guard);
    // In the capture phase: from the dialog's window down, before any button of it takes the press.
    guard->clicks = gtk_gesture_multi_press_new(GTK_WIDGET(dialog));
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(guard->clicks), 0);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(guard->clicks), GTK_PHASE_CAPTURE);
    g_signal_connect(guard->clicks, "pressed", G_CALLBACK(&on_click), guard);
}

}  // namespace shell::deliberate_answer
