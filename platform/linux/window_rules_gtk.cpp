#include "platform/linux/window_rules_gtk.hpp"

#include <gdk/gdkx.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace shell::window_rules {
namespace {

// Moves the window, before it shows, to the page's place, kept on the work area of the monitor there.
void place_on_screen(GtkWindow* window, GdkRectangle asked) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, asked.x, asked.y);
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    int x = asked.x, y = asked.y;
    if (monitor != nullptr) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        x = std::max(std::min(x, area.x + area.width - width), area.x);
        y = std::max(std::min(y, area.y + area.height - height), area.y);
    }
    gtk_window_move(window, x, y);
}

// The input extension's number on the display; -1 when it has none.
int input_extension(Display* display) {
    static const int opcode = [display] {
        int code = -1, event = 0, error = 0;
        return XQueryExtension(display, "XInputExtension", &code, &event, &error) ? code : -1;
    }();
    return opcode;
}

// Whether a window manager runs: it activates windows, and so names the active one.
bool managed(GtkWindow* window) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    return screen != nullptr && GDK_IS_X11_SCREEN(screen) &&
           gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
}

// Whether `leaving`, unmapped a moment ago, held the keyboard: as the X server has it, nobody holds it now,
// the root having taken it back from the window that went. The toolkit hears that a window was given the
// keyboard only some time later, and a window answered with the first key it got goes before that.
bool held_keyboard(GtkWindow* leaving) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(leaving));
    if (surface == nullptr || !GDK_IS_X11_WINDOW(surface)) return gtk_window_is_active(leaving);
    Display* display = GDK_WINDOW_XDISPLAY(surface);
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus == None || focus == PointerRoot || focus == GDK_WINDOW_XID(gdk_screen_get_root_window(
                                                                 gdk_window_get_screen(surface)));
}

// The X server time that a start-up id ("<anything>_TIME<time>", as launchers make them) names.
std::optional<guint32> startup_time(const std::string& startup_id) {
    const size_t at = startup_id.rfind("_TIME");
    if (at == std::string::npos) return std::nullopt;
    const char* begin = startup_id.data() + at + 5;
    const char* end = startup_id.data() + startup_id.size();
    guint32 time = 0;
    const auto [stop, error] = std::from_chars(begin, end, time);
    if (error != std::errc() || stop == begin) return std::nullopt;
    return time;
}

}  // namespace

void prepare(GtkWindow* window, const WindowSpec& spec, GtkWindow* modal_parent) {
    if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // A window that is not to take the focus does not take it when it first shows either.
    if (!spec.focus) gtk_window_set_focus_on_map(window, FALSE);
    if (!spec.modal_for.empty()) {
        if (modal_parent != nullptr) gtk_window_set_transient_for(window, modal_parent);
        gtk_window_set_modal(window, TRUE);
    }
}

void present(GtkWindow* window) {
    // Presenting a hidden window only shows it, and without a window manager nobody gives a window the
    // focus as it first shows; shown, it is then given the focus as well.
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
}

void activate(GtkWindow* window, const std::string& startup_id) {
    GtkWidget* widget = GTK_WIDGET(window);
    if (!gtk_widget_get_visible(widget)) gtk_widget_show(widget);
    GdkWindow* surface = gtk_widget_get_window(widget);
    guint32 time = GDK_CURRENT_TIME;
    if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) {
        // A window manager activates a window of another workspace only on that workspace, and keeps a request
        // from an application from switching workspaces: the window comes to the one in view first.
        gdk_x11_window_move_to_current_desktop(surface);
        // Without a launcher's time the ask is the person's all the same (they just launched the program): now,
        // not this program's last input, which a window manager would take as older than the window in front.
        const std::optional<guint32> launched = startup_time(startup_id);
        time = launched ? *launched : gdk_x11_get_server_time(surface);
    }
    // The launcher learns that its launch came up, and ends its busy pointer.
    if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
    gtk_window_present_with_time(window, time);
}

void hand_back_keyboard(GtkWindow* leaving, GtkWindow* heir) {
    if (heir == nullptr || heir == leaving || !gtk_widget_get_mapped(GTK_WIDGET(heir))) return;
    if (managed(heir) || !held_keyboard(leaving)) return;
    // Stamped with the person's last input, as every focus the toolkit asks for is: the server refuses a
    // focus change stamped before the last one, and one stamped with the server's own time would make it
    // refuse the next window's.
    gtk_window_present(heir);
}

void keyboard_back_to_parent(GtkWindow* dialog) {
    g_signal_connect(dialog, "unmap", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         hand_back_keyboard(GTK_WINDOW(widget), gtk_window_get_transient_for(GTK_WINDOW(widget)));
                     }),
                     nullptr);
}

void open(GtkWindow* window, const WindowSpec& spec) {
    if (!spec.visible) return;
    if (spec.focus) present(window);
    else gtk_widget_show(GTK_WIDGET(window));
}

void follow_page(GtkWindow* window, const WindowSpec& spec, GdkRectangle asked) {
    if (spec.size_from_page && asked.width > 0 && asked.height > 0)
        gtk_window_resize(window, asked.width, asked.height);
    if (spec.position_from_page && (asked.x != 0 || asked.y != 0)) place_on_screen(window, asked);
}

void FirstClick::attach(GtkWidget* window, GtkWidget* view) {
    m_window = window;
    m_view = view;
    gtk_widget_add_events(window, GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect_after(window, "realize", G_CALLBACK(&FirstClick::on_realized), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&FirstClick::on_activated), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&FirstClick::on_press), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&FirstClick::on_release), this);
}

void FirstClick::detach() {
    if (m_view) g_signal_handlers_disconnect_by_data(m_view, this);
    if (m_window) g_signal_handlers_disconnect_by_data(m_window, this);
    m_view = nullptr;
    m_window = nullptr;
}

// The window became the active one. A press that the X server saw before then is the click that made it
// so (a window manager activates the window on the press and then hands the press on to it). The focus
// that comes back when another program's hold on the keyboard ends (a window manager's move of the
// window, a desktop's menu) activates nothing, and a click right after it is the page's.
gboolean FirstClick::on_activated(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<FirstClick*>(data);
    std::optional<FocusChange> change = std::exchange(self->m_focus_change, std::nullopt);
    if (change && change->hold_ended) return FALSE;
    if (change) {
        self->m_activated_at = change->time;
        return FALSE;
    }
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) self->m_activated_at = gdk_x11_get_server_time(surface);
    return FALSE;
}

// The X server tells the window's focus changes through the input extension with their time and their
// cause, which GTK's focus event leaves out; the last one before that event is the one it tells of.
void FirstClick::on_realized(GtkWidget* widget, gpointer data) {
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) gdk_window_add_filter(surface, &FirstClick::on_x_event, data);
}

GdkFilterReturn FirstClick::on_x_event(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* xevent = static_cast<XEvent*>(raw);
    if (xevent->type != GenericEvent || xevent->xcookie.data == nullptr ||
        xevent->xcookie.extension != input_extension(xevent->xcookie.display))
        return GDK_FILTER_CONTINUE;
    const auto* focus = static_cast<const XIFocusInEvent*>(xevent->xcookie.data);
    if (focus->evtype != XI_FocusIn) return GDK_FILTER_CONTINUE;
    auto* self = static_cast<FirstClick*>(data);
    self->m_focus_change = FocusChange{static_cast<guint32>(focus->time),
                                       focus->mode == XINotifyUngrab || focus->mode == XINotifyPassiveUngrab};
    return GDK_FILTER_CONTINUE;
}

// Without a window manager no click activates a window (focus follows the pointer, or whoever sets it), so
// every click is the page's.
gboolean FirstClick::on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<FirstClick*>(data);
    if (self->m_window == nullptr || event->type != GDK_BUTTON_PRESS)
        return self->m_swallowed_button != 0 ||
               (self->m_unmarked && event->time == self->m_unmarked->time && event->button == self->m_unmarked->button);
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (screen == nullptr || !GDK_IS_X11_SCREEN(screen) ||
        !gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")))
        return FALSE;
    bool active = gtk_window_is_active(GTK_WINDOW(self->m_window));
    bool activating = !active || (self->m_activated_at != 0 && event->time <= self->m_activated_at);
    if (!activating) {
        if (self->m_after_swallowed) self->unmark_click_count(event);
        self->m_after_swallowed = false;
        return FALSE;
    }
    self->m_activated_at = 0;
    self->m_swallowed_button = event->button;
    self->m_after_swallowed = true;
    if (!active) gtk_window_present_with_time(GTK_WINDOW(self->m_window), event->time);
    return TRUE;
}

// The press after one that only activated the window is the page's first click. GDK counted the swallowed
// press all the same and marks this one as the second (or third) of a multiple click, an event of its own
// right behind it; the engine would count that mark on top of the presses the page heard before the window
// was left (one more each time the window is clicked awake). The mark goes, so the engine counts this press
// as a first one, and the clicks after it from there.
void FirstClick::unmark_click_count(const GdkEventButton* press) {
    m_unmarked = Unmarked{press->time, press->button};
    GdkDisplay* display = gdk_window_get_display(press->window);
    GdkEvent* next = gdk_display_peek_event(display);
    if (next == nullptr) return;
    bool mark = (next->type == GDK_2BUTTON_PRESS || next->type == GDK_3BUTTON_PRESS) &&
                next->button.window == press->window && next->button.time == press->time &&
                next->button.button == press->button;
    gdk_event_free(next);
    if (!mark) return;
    // Taken off the queue: the engine looks at the next event to tell a multiple click's own press, and
    // would pass this one over for it.
    if (GdkEvent* taken = gdk_display_get_event(display)) gdk_event_free(taken);
}

gboolean FirstClick::on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<FirstClick*>(data);
    if (self->m_swallowed_button == 0 || event->button != self->m_swallowed_button) return FALSE;
    self->m_swallowed_button = 0;
    return TRUE;
}

}  // namespace shell::window_rules
