#pragma once
// A dialog whose weighty answer is given only on purpose, while its safe answer is never held back: a person
// typing or clicking into a page as the dialog comes up over it grants nothing with those presses, and a
// person who wants the dialog gone has it gone at once. Private to the GTK shell. Main loop.

#include <gtk/gtk.h>

namespace shell::deliberate_answer {

// Guards `dialog` before it shows and before its owner hears its "response"; `safe` and `weighty` are its two answers' buttons. One rule for every
// press of a key or a mouse button in the dialog: a press counts only when it comes a second or more after
// the dialog showed and after the press before it, and each press starts that second again, whether it
// counted or not. Only `weighty` asks for a press that counted: its answer, by click, key or mnemonic, is
// dropped when the latest press did not count. Everything else acts at once: `safe`, Escape, the window's
// close, and Tab and the arrows, which move the focus at any pace. Nothing holds the keyboard focus at
// first: Return answers the default, and the first Tab or arrow lands on `safe`, so `weighty` is reached
// from the keyboard only by a second one.
void guard(GtkDialog* dialog, GtkWidget* safe, GtkWidget* weighty);

}  // namespace shell::deliberate_answer
