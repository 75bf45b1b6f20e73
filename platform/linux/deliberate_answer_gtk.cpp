#include "platform/linux/deliberate_answer_gtk.hpp"

#include <gdk/gdkx.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace shell::deliberate_answer {
namespace {

// Long enough to take in that a dialog came up and what it asks, and to see what the pointer came onto;
// short enough not to keep a person who has read it waiting.
constexpr guint32 quiet_ms = 1000;

// How faint the weighty button looks while a press on it would count for nothing: its label still reads as
// text, above 4.5:1 against the button on the dialog's light background.
constexpr double faint = 0.75;

// The act that may give the weighty answer: the press it began with counted, and no press came after it.
struct Armed {
    enum class Act { click, chord } act;
    uint64_t press = 0;  // which press of the dialog's
    guint32 time = 0;    // the server's time of that press
};

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Guard {
    GtkDialog* dialog = nullptr;
    GtkWidget* safe = nullptr;
    GtkWidget* weighty = nullptr;
    GtkWidget* line = nullptr;  // says on the dialog how to give the weighty answer, and why a press did not
    gint safe_response = GTK_RESPONSE_NONE;
    gint weighty_response = GTK_RESPONSE_NONE;
    Says says;
    guint chord_key = 0;   // the mnemonic's key, lower case; with Alt it gives the weighty answer
    bool shown = false;    // no press counts before the dialog is on the screen
    bool live = false;     // a press now would count
    bool refused = false;  // a press meant for the weighty answer was refused: the dialog says why
    // The X server's time from which a press counts. Presses are judged by the time they happened, not by
    // when this busy loop gets to them. None until the map asked the server: off X, where there is nobody to
    // ask, the first press never counts and starts the second from its own time.
    std::optional<guint32> counts_from;
    uint64_t presses = 0;  // every key and button press the dialog had, counted or not
    std::optional<Armed> armed;
    // Where the pointer was on the screen after its last own motion that the dialog saw (at first: where it
    // stood as the dialog showed). A window that comes or moves under a resting pointer moves no pointer.
    std::optional<Point> pointer;
    // The server's time at which the pointer's own motion brought it onto the weighty button, while it stays
    // there; none once it is off it, and once the dialog moved.
    std::optional<guint32> came_on;
    std::optional<Point> placed;   // where the dialog stood on the screen at its last configure
    guint timer = 0;               // shows the weighty button live once the quiet second has passed
    GtkGesture* clicks = nullptr;  // sees every mouse press in the dialog before the widget under it
};

bool before(guint32 time, guint32 limit) { return static_cast<gint32>(time - limit) < 0; }

std::string with_key(std::string text, const std::string& key) {
    for (size_t at = text.find("{key}"); at != std::string::npos; at = text.find("{key}", at + key.size()))
        text.replace(at, 5, key);
    return text;
}

// What the dialog and the weighty button say, as things stand: on the dialog the ways to the weighty answer,
// after a refused press why nothing happened first; to a screen reader the same, and while the button looks
// faint why it waits.
void tell(Guard& guard) {
    gtk_widget_set_opacity(guard.weighty, guard.live ? 1.0 : faint);
    std::string says = guard.says.how;
    if (!guard.live) says = guard.says.waits + " " + says;
    if (guard.refused) says = guard.says.refused + " " + says;
    if (AtkObject* accessible = gtk_widget_get_accessible(guard.weighty))
        atk_object_set_description(accessible, says.c_str());
    if (guard.line == nullptr) return;
    if (!guard.refused) {
        gtk_label_set_text(GTK_LABEL(guard.line), guard.says.how.c_str());
        return;
    }
    char* refused = g_markup_escape_text(guard.says.refused.c_str(), -1);
    char* how = g_markup_escape_text(guard.says.how.c_str(), -1);
    char* markup = g_strdup_printf("<b>%s</b> %s", refused, how);
    gtk_label_set_markup(GTK_LABEL(guard.line), markup);
    g_free(markup);
    g_free(how);
    g_free(refused);
}

void refuse(Guard& guard) {
    guard.refused = true;
    tell(guard);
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

// The event's point in the dialog window's coordinates: where it lay on the dialog as the dialog stood when
// the server made the event, whatever the dialog did since.
std::optional<Point> in_dialog(const Guard& guard, const GdkEvent* event) {
    GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(guard.dialog));
    GdkWindow* at = event->any.window;
    Point point;
    if (top == nullptr || !gdk_event_get_coords(event, &point.x, &point.y)) return std::nullopt;
    while (at != nullptr && at != top) {
        gdk_window_coords_to_parent(at, point.x, point.y, &point.x, &point.y);
        at = gdk_window_get_parent(at);
    }
    if (at != top) return std::nullopt;
    return point;
}

// Whether the point, in the dialog window's coordinates, lies on the weighty button.
bool on_weighty(const Guard& guard, Point point) {
    gint x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(guard.weighty, GTK_WIDGET(guard.dialog), 0, 0, &x, &y)) return false;
    return point.x >= x && point.y >= y && point.x < x + gtk_widget_get_allocated_width(guard.weighty) &&
           point.y < y + gtk_widget_get_allocated_height(guard.weighty);
}

// Whether the point, in the dialog window's coordinates, lies on the dialog.
bool in_window(const Guard& guard, Point point) {
    return point.x >= 0 && point.y >= 0 && point.x < gtk_widget_get_allocated_width(GTK_WIDGET(guard.dialog)) &&
           point.y < gtk_widget_get_allocated_height(GTK_WIDGET(guard.dialog));
}

bool moves_focus(guint key) {
    switch (key) {
        case GDK_KEY_Tab:
        case GDK_KEY_KP_Tab:
        case GDK_KEY_ISO_Left_Tab:
        case GDK_KEY_Left:
        case GDK_KEY_Right:
        case GDK_KEY_Up:
        case GDK_KEY_Down:
        case GDK_KEY_KP_Left:
        case GDK_KEY_KP_Right:
        case GDK_KEY_KP_Up:
        case GDK_KEY_KP_Down: return true;
        default: return false;
    }
}

// Return answers the default, the safe answer, whatever has the focus: it ends the line a person types.
bool answers_safe(guint key) {
    switch (key) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
        case GDK_KEY_ISO_Enter:
        case GDK_KEY_Escape: return true;
        default: return false;
    }
}

bool presses_button(guint key) { return key == GDK_KEY_space || key == GDK_KEY_KP_Space; }

// Alt and the mnemonic's key, nothing else held: no typing, paging or form filling makes it. The key counts in
// any of the keyboard's layouts, so that the Latin layout's key of a Cyrillic label's letter makes it too.
bool is_chord(const Guard& guard, const GdkEventKey* event) {
    const guint held = event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK);
    if (held != GDK_MOD1_MASK || guard.chord_key == 0) return false;
    if (gdk_keyval_to_lower(event->keyval) == guard.chord_key) return true;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    GdkKeymapKey* keys = nullptr;
    guint* keyvals = nullptr;
    gint count = 0;
    bool found = false;
    if (gdk_keymap_get_entries_for_keycode(keymap, event->hardware_keycode, &keys, &keyvals, &count))
        for (gint at = 0; at < count && !found; ++at) found = gdk_keyval_to_lower(keyvals[at]) == guard.chord_key;
    g_free(keys);
    g_free(keyvals);
    return found;
}

gboolean on_map(GtkWidget* dialog, GdkEvent*, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    // The dialog gives its first button the focus as it shows; nobody chose it.
    gtk_window_set_focus(GTK_WINDOW(dialog), nullptr);
    GdkWindow* surface = gtk_widget_get_window(dialog);
    // Each motion keeps its own time: while the loop is busy elsewhere, GDK would fold a motion onto the weighty
    // button into a later one, and the pointer would seem to have come onto it only then.
    if (surface != nullptr) gdk_window_set_event_compression(surface, FALSE);
    // Asked after the map: no later than any press the dialog can have got.
    if (surface != nullptr && GDK_IS_X11_WINDOW(surface))
        guard.counts_from = gdk_x11_get_server_time(surface) + quiet_ms;
    // Where the pointer rests as the dialog comes: only a motion away from here is the person's.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(dialog));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer != nullptr) {
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        guard.pointer = Point{static_cast<double>(x), static_cast<double>(y)};
    }
    guard.shown = true;
    wait_again(guard);
    return FALSE;
}

// Every move of the dialog: the weighty button stands elsewhere, and nobody came onto it where it stands now.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    const Point placed{static_cast<double>(event->x), static_cast<double>(event->y)};
    if (guard.placed != placed) guard.came_on.reset();
    guard.placed = placed;
    return FALSE;
}

// Every report of where the pointer is, in the dialog or on its buttons. Only a motion (crossings come as
// well when a window comes or moves under a resting pointer) that moved the pointer on the screen, from off
// the weighty button as it stands at that motion onto it, is the pointer coming onto it.
gboolean on_pointer(GtkWidget*, GdkEvent* event, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    const std::optional<Point> at = in_dialog(guard, event);
    Point screen;
    if (!guard.shown || !at || !gdk_event_get_root_coords(event, &screen.x, &screen.y)) return FALSE;
    const bool on = on_weighty(guard, *at);
    if (event->type == GDK_MOTION_NOTIFY) {
        // The dialog's place on the screen as it stood at this motion.
        const Point origin{screen.x - at->x, screen.y - at->y};
        const bool moved = guard.pointer && *guard.pointer != screen;
        const bool was_on =
            guard.pointer && on_weighty(guard, {guard.pointer->x - origin.x, guard.pointer->y - origin.y});
        if (on && !guard.came_on && moved && !was_on) guard.came_on = gdk_event_get_time(event);
        guard.pointer = screen;
    } else if (event->type == GDK_LEAVE_NOTIFY && !in_window(guard, *at)) {
        // Off the dialog its motions go unseen: the next one seen comes from where it left.
        guard.pointer = screen;
    }
    if (!on) guard.came_on.reset();
    return FALSE;
}

// Keys reach the dialog's window before the widget that has the focus, and before its mnemonics.
gboolean on_key(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    // Alt on its way to the chord, Shift on its way to a capital: nothing pressed yet.
    if (event->is_modifier) return FALSE;
    const bool counts = note_press(guard, event->time);
    if (answers_safe(event->keyval)) {
        gtk_dialog_response(guard.dialog, guard.safe_response);
        return TRUE;
    }
    if (is_chord(guard, event)) {
        if (!counts) {
            refuse(guard);
            return TRUE;
        }
        guard.armed = Armed{Armed::Act::chord, guard.presses, event->time};
        gtk_dialog_response(guard.dialog, guard.weighty_response);
        return TRUE;
    }
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    if (focus != guard.safe && focus != guard.weighty && moves_focus(event->keyval)) {
        gtk_widget_grab_focus(guard.safe);
        return TRUE;
    }
    // Dropped before the button goes down: Space is what paging and ticking a box in a page press.
    if (focus == guard.weighty && presses_button(event->keyval)) {
        refuse(guard);
        return TRUE;
    }
    return FALSE;
}

// In the capture phase: every press in the dialog, before the widget under it.
void on_click(GtkGestureMultiPress* gesture, gint, gdouble, gdouble, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    const guint32 time = gtk_get_current_event_time();
    const bool counts = note_press(guard, time);
    GdkEvent* now = gtk_get_current_event();
    const std::optional<Point> at = now != nullptr ? in_dialog(guard, now) : std::nullopt;
    if (now != nullptr && now->type == GDK_BUTTON_PRESS && at && on_weighty(guard, *at) &&
        gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture)) == GDK_BUTTON_PRIMARY) {
        if (counts && guard.came_on && !before(time, *guard.came_on + quiet_ms))
            guard.armed = Armed{Armed::Act::click, guard.presses, time};
        else refuse(guard);
    }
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

// Whether the weighty answer coming now is the armed act's own: its chord, or the release of its click, with
// no press since.
bool answer_stands(const Guard& guard) {
    if (!guard.armed || guard.armed->press != guard.presses) return false;
    if (guard.armed->act == Armed::Act::chord) return true;
    GdkEvent* now = gtk_get_current_event();
    const bool release = now != nullptr && now->type == GDK_BUTTON_RELEASE && now->button.button == GDK_BUTTON_PRIMARY;
    if (now != nullptr) gdk_event_free(now);
    return release;
}

// Runs before the dialog's owner hears the answer (connected first): every way to the weighty answer ends
// in this signal, a screen reader's press of the button and GTK's own mnemonics among them.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    if (response != guard.weighty_response) return;
    const bool stands = answer_stands(guard);
    guard.armed.reset();
    if (stands) return;
    g_signal_stop_emission_by_name(dialog, "response");
    // Said on the dialog and again to a screen reader that pressed it, so that it hears why nothing happened.
    refuse(guard);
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

// The line that says on the dialog how to give the weighty answer, beneath the dialog's own text and set as it
// is.
GtkWidget* add_line(GtkDialog* dialog) {
    GtkWidget* line = gtk_label_new(nullptr);
    gtk_widget_set_name(line, "deliberate-answer-how");
    gtk_label_set_line_wrap(GTK_LABEL(line), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(line), 60);
    GtkWidget* area = GTK_IS_MESSAGE_DIALOG(dialog) ? gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))
                                                    : gtk_dialog_get_content_area(dialog);
    GList* above = gtk_container_get_children(GTK_CONTAINER(area));
    if (GList* last = g_list_last(above); last != nullptr && GTK_IS_LABEL(last->data)) {
        GtkLabel* text = GTK_LABEL(last->data);
        gtk_label_set_justify(GTK_LABEL(line), gtk_label_get_justify(text));
        gtk_label_set_xalign(GTK_LABEL(line), gtk_label_get_xalign(text));
        gtk_widget_set_halign(line, gtk_widget_get_halign(GTK_WIDGET(text)));
        gtk_label_set_max_width_chars(GTK_LABEL(line), gtk_label_get_max_width_chars(text));
    }
    g_list_free(above);
    gtk_box_pack_start(GTK_BOX(area), line, FALSE, FALSE, 0);
    gtk_widget_show(line);
    return line;
}

// The weighty button's label with its first letter as its mnemonic; that letter, lower case, as a key.
guint make_mnemonic(GtkWidget* weighty) {
    const char* label = gtk_button_get_label(GTK_BUTTON(weighty));
    if (label == nullptr || *label == '\0' || !g_utf8_validate(label, -1, nullptr)) return 0;
    if (!gtk_button_get_use_underline(GTK_BUTTON(weighty))) {
        std::string marked = "_";
        for (const char* at = label; *at != '\0'; ++at) marked += *at == '_' ? std::string("__") : std::string(1, *at);
        gtk_button_set_label(GTK_BUTTON(weighty), marked.c_str());
        gtk_button_set_use_underline(GTK_BUTTON(weighty), TRUE);
    }
    return gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(label)));
}

}  // namespace

void guard(GtkDialog* dialog, GtkWidget* safe, GtkWidget* weighty, Says says) {
    auto* guard = new Guard;
    guard->dialog = dialog;
    guard->safe = safe;
    guard->weighty = weighty;
    guard->safe_response = gtk_dialog_get_response_for_widget(dialog, safe);
    guard->weighty_response = gtk_dialog_get_response_for_widget(dialog, weighty);
    const char* label = gtk_button_get_label(GTK_BUTTON(weighty));
    std::string key;
    if (label != nullptr && *label != '\0' && g_utf8_validate(label, -1, nullptr)) {
        char letter[8] = {};
        g_unichar_to_utf8(g_unichar_toupper(g_utf8_get_char(label)), letter);
        key = letter;
    }
    guard->chord_key = make_mnemonic(weighty);
    guard->says =
        Says{std::move(says.waits), with_key(std::move(says.how), key), with_key(std::move(says.refused), key)};
    // Return answers the safe button wherever the focus stands, so it alone is the default, to the eye and to
    // a screen reader; a focused button that can be or receives the default would take that from it.
    gtk_widget_set_can_default(weighty, FALSE);
    gtk_widget_set_receives_default(weighty, FALSE);
    gtk_widget_set_can_default(safe, TRUE);
    gtk_widget_grab_default(safe);
    guard->line = add_line(dialog);
    tell(*guard);
    // Only the keyboard's own moves give the weighty button the focus.
    gtk_widget_set_focus_on_click(weighty, FALSE);
    gtk_widget_add_events(GTK_WIDGET(dialog), GDK_STRUCTURE_MASK | GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK |
                                                  GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(dialog, "map-event", G_CALLBACK(&on_map), guard);
    g_signal_connect(dialog, "configure-event", G_CALLBACK(&on_configure), guard);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(&on_key), guard);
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
