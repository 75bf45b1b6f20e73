#pragma once
// The widgets a web view keeps inside itself (the engine's key-binding helper, its dialog box, its inspector),
// which GTK 3's destruction of a window never reaches: a container's destruction takes down only its ordinary
// children. Private to the GTK shell. Main loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell::view_parts {

// From now on the inner widgets of `view` go as `window`, the window that holds it, is destroyed. Once for
// each view, as its window is made.
void go_with_window(GtkWidget* window, WebKitWebView* view);

}  // namespace shell::view_parts
