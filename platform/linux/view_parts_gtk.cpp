// A web view's inner widgets, taken down with the view's window. Main loop only.
#include "platform/linux/view_parts_gtk.hpp"

#include <vector>

namespace shell::view_parts {
namespace {

// The engine makes a text view of its own inside every web view, only to read the toolkit's key bindings. It
// keeps that text view as an inner child, and as the web view goes it lets go of it without taking it out of
// the view: the text view, its buffer, layout, styles and signal handlers (some 20 KiB and 250 allocations)
// stayed for the program's life after every window a page opened and closed, megabytes over a day of calls.
// The window's destruction reaches the web view's ordinary children only, and once the web view's own
// destruction has begun the engine no longer names its inner ones; so they go first, as the window's
// destruction begins, through the web view, the ordinary way.
void on_window_destroyed(GtkWidget*, gpointer data) {
    GtkContainer* view = GTK_CONTAINER(data);
    std::vector<GtkWidget*> all;
    gtk_container_forall(
        view, +[](GtkWidget* child, gpointer found) { static_cast<std::vector<GtkWidget*>*>(found)->push_back(child); },
        &all);
    // The ordinary children (a page's popups) go with the web view, the toolkit's own way.
    GList* ordinary = gtk_container_get_children(view);
    for (GtkWidget* child : all)
        if (g_list_find(ordinary, child) == nullptr) gtk_widget_destroy(child);
    g_list_free(ordinary);
}

}  // namespace

void go_with_window(GtkWidget* window, WebKitWebView* view) {
    if (window == nullptr || view == nullptr) return;
    // Tied to the web view as well: one that went before its window has nothing left to take down.
    g_signal_connect_object(window, "destroy", G_CALLBACK(on_window_destroyed), view, GConnectFlags(0));
}

}  // namespace shell::view_parts
