#include "platform/linux/deliberate_answer_gtk.hpp"

#include <gdk/gdkx.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace shell::deliberate_answer {
namespace {

// Long enough to take in that a dialog came up and what it asks, short enough not to keep a person who
// has read it waiting.
constexpr guint32 quiet_ms = 1000;

// The act that may give the weighty answer: the press it began with counted, and no press came after it.
struct Armed {
    enum class Act { click, key } act;
    uint64_t press = 0;  // which press of the dialog's
    guint32 time = 0;    // the server's time of that press
};

struct Guard {
    GtkDialog* dialog = nullptr;
    GtkWidget* safe = nullptr;
    GtkWidget* weighty = nullptr;
    gint safe_response = GTK_RESPONSE_NONE;
    gint weighty_response = GTK_RESPONSE_NONE;
    Says says;
    bool shown = false;  // no press counts before the dialog is on the screen
    bool live = false;   // a press now would count
    // The X server's time from which a press counts. Presses are judged by the time they happened, not by
    // when this busy loop gets to them. None until the map asked the server: off X, where there is nobody to
    // ask, the first press never counts and starts the second from its own time.
    std::optional<guint32> counts_from;
    uint64_t presses = 0;  // every key and button press the dialog had, counted or not
    std::optional<Armed> armed;
    // Whether the pointer stood off the weighty button at some moment since the dialog showed: a click
    // where the pointer already stood as the dialog came, however slow, was aimed at what lay beneath.
    bool pointer_was_off = false;
    bool focused_by_keys = false;  // the weighty button has the focus from the person's Tab or arrow
    guint timer = 0;               // shows the weighty button live once the quiet second has passed
    GtkGesture* clicks = nullptr;  // sees every mouse press in the dialog before the widget under it
};

bool before(guint32 time, guint32 limit) { return static_cast<gint32>(time - limit) < 0; }

// The weighty button stays where the keyboard's focus can reach it at any pace; while a press on it would
// count for nothing it looks faint, and says why to whoever looks at it and to a screen reader.
void tell(Guard& guard) {
    gtk_widget_set_opacity(guard.weighty, guard.live ? 1.0 : 0.5);
    const std::string says = guard.live ? guard.says.how : guard.says.waits + " " + guard.says.how;
    gtk_widget_set_tooltip_text(guard.weighty, says.c_str());
    if (AtkObject* accessible = gtk_widget_get_accessible(guard.weighty))
        atk_object_set_description(accessible, says.c_str());
}

void look_live(Guard& guard, bool live) {
    if (guard.live == live) return;
    guard.live = live;
    tell(guard);
}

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
// quiet second from it before the next one does. Any press undoes what an earlier one armed.
bool note_press(Guard& guard, guint32 time) {
    ++guard.presses;
    guard.armed.reset();
    if (!guard.shown) return false;
    const bool counts = guard.counts_from && !before(time, *guard.counts_from);
    if (!guard.counts_from || before(*guard.counts_from, time + quiet_ms)) guard.counts_from = time + quiet_ms;
    wait_again(guard);
    return counts;
}

// Whether the point, in the dialog window's coordinates, lies on the weighty button.
bool on_weighty(const Guard& guard, double x, double y) {
    gint at_x = 0, at_y = 0;
    if (!gtk_widget_translate_coordinates(GTK_WIDGET(guard.dialog), guard.weighty, static_cast<gint>(x),
                                          static_cast<gint>(y), &at_x, &at_y))
        return false;
    return at_x >= 0 && at_y >= 0 && at_x < gtk_widget_get_allocated_width(guard.weighty) &&
           at_y < gtk_widget_get_allocated_height(guard.weighty);
}

// The same for a point on the screen.
bool on_weighty_at_root(const Guard& guard, double x, double y) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(guard.dialog));
    if (surface == nullptr) return false;
    gint origin_x = 0, origin_y = 0;
    gdk_window_get_origin(surface, &origin_x, &origin_y);
    return on_weighty(guard, x - origin_x, y - origin_y);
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

// Return answers the default, the safe answer, whatever has the focus: it ends the line a person types.
bool answers_safe(guint key) {
    switch (key) {
        case GDK_KEY_Return: case GDK_KEY_KP_Enter: case GDK_KEY_ISO_Enter: case GDK_KEY_Escape:
            return true;
        default: return false;
    }
}

bool presses_button(guint key) { return key == GDK_KEY_space || key == GDK_KEY_KP_Space; }

gboolean on_map(GtkWidget* dialog, GdkEvent*, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    // The dialog gives its first button the focus as it shows; nobody chose it.
    gtk_window_set_focus(GTK_WINDOW(dialog), nullptr);
    GdkWindow* surface = gtk_widget_get_window(dialog);
    // Asked after the map: no later than any press the dialog can have got.
    if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) guard.counts_from = gdk_x11_get_server_time(surface) + quiet_ms;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(dialog));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    gdouble x = 0, y = 0;
    if (surface != nullptr && pointer != nullptr) {
        gdk_window_get_device_position_double(surface, pointer, &x, &y, nullptr);
        if (!on_weighty(guard, x, y)) guard.pointer_was_off = true;
    }
    guard.shown = true;
    wait_again(guard);
    return FALSE;
}

// Every report of where the pointer is, in the dialog or on its buttons.
gboolean on_pointer(GtkWidget*, GdkEvent* event, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    gdouble x = 0, y = 0;
    if (guard.shown && gdk_event_get_root_coords(event, &x, &y) && !on_weighty_at_root(guard, x, y))
        guard.pointer_was_off = true;
    return FALSE;
}

// Keys reach the dialog's window before the widget that has the focus.
gboolean on_key(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    const bool counts = note_press(guard, event->time);
    if (answers_safe(event->keyval)) {
        gtk_dialog_response(guard.dialog, guard.safe_response);
        return TRUE;
    }
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    if (focus != guard.safe && focus != guard.weighty && moves_focus(event->keyval)) {
        gtk_widget_grab_focus(guard.safe);
        return TRUE;
    }
    if (focus == guard.weighty && presses_button(event->keyval)) {
        // Dropped before the button goes down.
        if (!counts || !guard.focused_by_keys) return TRUE;
        guard.armed = Armed{Armed::Act::key, guard.presses, event->time};
    }
    return FALSE;
}

// The focus counts as the person's only when their Tab or arrow moved it: not a click, not another program.
void on_set_focus(GtkWindow*, GtkWidget* focus, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    guard.focused_by_keys = false;
    if (focus != guard.weighty) return;
    if (GdkEvent* now = gtk_get_current_event()) {
        guint key = 0;
        guard.focused_by_keys = now->type == GDK_KEY_PRESS && gdk_event_get_keyval(now, &key) && moves_focus(key);
        gdk_event_free(now);
    }
}

// In the capture phase: every press in the dialog, before the widget under it.
void on_click(GtkGestureMultiPress* gesture, gint, gdouble, gdouble, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    const guint32 time = gtk_get_current_event_time();
    const bool counts = note_press(guard, time);
    GdkEvent* now = gtk_get_current_event();
    gdouble x = 0, y = 0;
    if (counts && guard.pointer_was_off && now != nullptr && now->type == GDK_BUTTON_PRESS &&
        gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture)) == GDK_BUTTON_PRIMARY &&
        gdk_event_get_root_coords(now, &x, &y) && on_weighty_at_root(guard, x, y))
        guard.armed = Armed{Armed::Act::click, guard.presses, time};
    if (now != nullptr) gdk_event_free(now);
}

bool armed_click(const Guard& guard, const GdkEventButton* event) {
    return event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY && guard.armed &&
           guard.armed->act == Armed::Act::click && guard.armed->press == guard.presses &&
           guard.armed->time == event->time;
}

// A press on the weighty button that does not count never reaches it: it neither goes down nor takes the
// focus, and its release clicks nothing.
gboolean on_weighty_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    if (armed_click(guard, event)) return FALSE;
    guard.armed.reset();
    return TRUE;
}

// A press elsewhere in the dialog that the capture missed (a second button while one is held) still undoes
// what the press before it armed.
gboolean on_dialog_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    if (!armed_click(guard, event)) guard.armed.reset();
    return FALSE;
}

// Whether the weighty answer coming now is the armed act's own: the release of its click, or its Space on
// the weighty button, with no press since.
bool answer_stands(const Guard& guard) {
    if (!guard.armed || guard.armed->press != guard.presses) return false;
    if (guard.armed->act == Armed::Act::key) return gtk_window_get_focus(GTK_WINDOW(guard.dialog)) == guard.weighty;
    GdkEvent* now = gtk_get_current_event();
    const bool release = now != nullptr && now->type == GDK_BUTTON_RELEASE && now->button.button == GDK_BUTTON_PRIMARY;
    if (now != nullptr) gdk_event_free(now);
    return release;
}

// Runs before the dialog's owner hears the answer (connected first): every way to the weighty answer ends
// in this signal, a screen reader's press of the button among them.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    if (response != guard.weighty_response) return;
    const bool stands = answer_stands(guard);
    guard.armed.reset();
    if (stands) return;
    g_signal_stop_emission_by_name(dialog, "response");
    // Said again, so that a screen reader that pressed it hears why nothing happened.
    tell(guard);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* guard = static_cast<Guard*>(data);
    // The window lets go of its focus as its buttons go, after this: nothing of it may reach the guard then.
    for (GtkWidget* widget : {GTK_WIDGET(guard->dialog), guard->safe, guard->weighty})
        g_signal_handlers_disconnect_by_data(widget, guard);
    stop_timer(*guard);
    g_object_unref(guard->clicks);
    delete guard;
}

}  // namespace

void guard(GtkDialog* dialog, GtkWidget* safe, GtkWidget* weighty, Says says) {
    auto* guard = new Guard;
    guard->dialog = dialog;
    guard->safe = safe;
    guard->weighty = weighty;
    guard->safe_response = gtk_dialog_get_response_for_widget(dialog, safe);
    guard->weighty_response = gtk_dialog_get_response_for_widget(dialog, weighty);
    guard->says = std::move(says);
    tell(*guard);
    // Only the keyboard's own moves give the weighty button the focus.
    gtk_widget_set_focus_on_click(weighty, FALSE);
    gtk_widget_add_events(GTK_WIDGET(dialog), GDK_STRUCTURE_MASK | GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK |
                                                  GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(dialog, "map-event", G_CALLBACK(&on_map), guard);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(&on_key), guard);
    g_signal_connect(dialog, "set-focus", G_CALLBACK(&on_set_focus), guard);
    g_signal_connect(dialog, "button-press-event", G_CALLBACK(&on_dialog_press), guard);
    g_signal_connect(weighty, "button-press-event", G_CALLBACK(&on_weighty_press), guard);
    for (GtkWidget* widget : {GTK_WIDGET(dialog), safe, weighty}) {
        g_signal_connect(widget, "motion-notify-event", G_CALLBACK(&on_pointer), guard);
        g_signal_connect(widget, "enter-notify-event", G_CALLBACK(&on_pointer), guard);
        g_signal_connect(widget, "leave-notify-event", G_CALLBACK(&on_pointer), guard);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(&on_response), guard);
    g_signal_connect(dialog, "destroy", G_CALLBACK(&on_destroy), guard);
    // In the capture phase: from the dialog's window down, before any button of it takes the press.
    guard->clicks = gtk_gesture_multi_press_new(GTK_WIDGET(dialog));
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(guard->clicks), 0);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(guard->clicks), GTK_PHASE_CAPTURE);
    g_signal_connect(guard->clicks, "pressed", G_CALLBACK(&on_click), guard);
}

}  // namespace shell::deliberate_answer
