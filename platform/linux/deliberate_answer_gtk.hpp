#pragma once
// A dialog whose weighty answer is given only on purpose: a person typing into a page as the dialog comes up
// and takes the keyboard answers nothing with those keys. Private to the GTK shell. Main loop.

#include <gtk/gtk.h>

namespace shell::deliberate_answer {

// Guards `dialog` before it shows; `safe` and `weighty` are its two answers' buttons. The buttons take no
// input until the dialog has been on the screen for a second in which no key was pressed: a key pressed
// meanwhile counts for nothing and starts the second again, and so do a key that was already down as the
// dialog came up and the repeats of such a key until its release. Nothing holds the dialog's keyboard
// focus at first: Return answers the default, and the first Tab or arrow lands on `safe`, so `weighty` is
// reached from the keyboard only by a second one.
void guard(GtkDialog* dialog, GtkWidget* safe, GtkWidget* weighty);

}  // namespace shell::deliberate_answer
