#pragma once
// The rules of the shell's windows on GTK 3 and X11: where a window opens, whether it shows and takes the
// keyboard as it does, and which click is the page's when the window was not the active one. Private to the
// GTK shell. Main loop.

#include "platform/shell.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace shell::window_rules {

// Before the window first shows: centred when its spec asks, above the window it is modal for (nullptr:
// none), and one that is not to take the focus does not take it as it first shows either.
void prepare(GtkWindow* window, const WindowSpec& spec, GtkWindow* modal_parent);

// Shows the window and gives it the keyboard.
void present(GtkWindow* window);

// Brings the window to the person as a launcher's click would (see shell::Window::activate).
void activate(GtkWindow* window, const std::string& startup_id);

// When `leaving` leaves the screen while it holds the keyboard, `heir` (nullptr: nobody) takes it when it is on
// the screen. Call it as `leaving` unmaps. Without a window manager nobody else hands the keyboard on: the X
// server leaves it on the root window, where keys reach whatever lies under the pointer. A window manager
// hands it on by itself.
void hand_back_keyboard(GtkWindow* leaving, GtkWindow* heir);

// A dialog that leaves the screen holding the keyboard hands it back to the window it stands over.
void keyboard_back_to_parent(GtkWindow* dialog);

// Shows a new window as its spec asks: with the focus, only shown, or (made hidden) not at all.
void open(GtkWindow* window, const WindowSpec& spec);

// A window that a page's `window.open` made takes the size and the place the page asked for, where its
// spec lets it, before it shows.
void follow_page(GtkWindow* window, const WindowSpec& spec, GdkRectangle asked);

// The click that activates the window is the window's, not the page's: the page hears neither its press
// nor its release, only the clicks after it. One for each window whose spec does not accept the first
// click; it lives as long as the window's handlers may call it.
class FirstClick {
public:
    // Watches `window` (a GtkWindow) and the clicks into `view`.
    void attach(GtkWidget* window, GtkWidget* view);
    // Stops watching: the window is going.
    void detach();

private:
    static gboolean on_activated(GtkWidget* widget, GdkEvent*, gpointer data);
    static void on_realized(GtkWidget* widget, gpointer data);
    static GdkFilterReturn on_x_event(GdkXEvent* raw, GdkEvent*, gpointer data);
    static gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data);
    static gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data);
    void unmark_click_count(const GdkEventButton* press);

    GtkWidget* m_window = nullptr;
    GtkWidget* m_view = nullptr;
    guint32 m_activated_at = 0;      // the X server's time when the window last became active
    guint m_swallowed_button = 0;    // the button whose press only activated the window, until its release
    bool m_after_swallowed = false;  // the last press only activated the window
    // The press that came after one that only activated the window: GDK's mark of it as a multiple click is
    // not the engine's, wherever that mark comes.
    struct Unmarked {
        guint32 time = 0;
        guint button = 0;
    };
    std::optional<Unmarked> m_unmarked;
    // The X server's word on the window's last focus change, until GTK tells of that change: when it came,
    // and whether another program's hold on the keyboard ended with it.
    struct FocusChange {
        guint32 time = 0;
        bool hold_ended = false;
    };
    std::optional<FocusChange> m_focus_change;
};

}  // namespace shell::window_rules
